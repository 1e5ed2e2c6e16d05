#pragma once
// Starting and stopping a broadcast: the two long commands of the state machine.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/status.hpp"
#include "orchestrator/background.hpp"
#include "orchestrator/state_machine.hpp"

namespace quorlane::orchestrator {

// The outside operations stream start needs; the orchestrator binds the real ones, tests
// bind stand-ins.
struct StreamDeps {
  // Spawns a broadcast pane with ttyd and its relay (args + the Claude resume id).
  std::function<Result<core::PaneInfo>(const SpawnPaneArgs&, const std::string&)> SpawnPane;
  std::function<void(const std::string& session)> BindFKeys;
  std::function<std::pair<int, int>()> PaneDimensions;  // columns, rows
  std::function<std::string()> ReadAppendSystemPrompt;
  std::function<std::jthread()> StartTokenRefreshLoop;  // empty: no refresh loop
  Background* Tasks = nullptr;                         // owns the delayed metadata tasks
  std::chrono::milliseconds StreamInfoDelay{2000};
  std::chrono::milliseconds CapabilitiesDelay{3000};
  // A service that never answers must not keep the broadcast in "starting" for good.
  std::chrono::milliseconds ServiceTimeout{30000};
};

// Returns StreamStartedMsg or StreamErrorMsg.
core::UiMsg StartStream(const StartStreamArgs& args, const StreamDeps& deps);

struct StopDeps {
  std::chrono::milliseconds FlushWait{10000};
  std::chrono::milliseconds ServiceTimeout{30000};
};

// Returns StreamStoppedMsg once the end event is sent and the broadcast is cleaned up.
core::UiMsg StopStream(const StopStreamArgs& args, const StopDeps& deps);

// Replaces the host and port of a URL that points at localhost with the service host;
// other values come back unchanged.
std::string RewriteLocalURL(const std::string& value, const std::string& server_host);

}  // namespace quorlane::orchestrator
