#pragma once
// A broadcast pane: a tmux window running Claude Code, a ttyd that serves a view of that
// window over WebSocket on loopback, and the relay that carries ttyd's stream to the service.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.hpp"
#include "platform/error.hpp"

namespace quorlane::workspace {

// Starts the pane's relay as a task of its own: (session id, status or null, metadata queue,
// ttyd port, pane id). The relay lives in a library that builds on this one, so the caller
// passes it in.
using RelayStarter =
    std::function<void(const std::string&, core::SharedStatus*, std::shared_ptr<core::MetaChannel>,
                       int, const std::string&)>;

struct SpawnOptions {
  RelayStarter startRelay;                                              // empty: no relay
  std::chrono::milliseconds ttydWait = std::chrono::milliseconds(500);  // for ttyd to listen
  std::string executable;  // for the f-key bar; empty: the running executable
  // How often ttyd's watch checks that the broadcast's tmux session still exists.
  std::chrono::seconds ttydWatchPeriod = std::chrono::seconds(5);
};

// Creates the window paneId in the session running Claude Code (resuming claudeResumeID
// when given), starts ttyd on a free loopback port showing that window in a grouped session
// of its own, starts the relay, and records the pane in status (when given).
Result<core::PaneInfo> SpawnPane(const std::string& sessionName, const std::string& sessionID,
                                 const std::string& paneId, const std::string& name,
                                 core::SharedStatus* status, const std::string& claudeResumeID,
                                 const SpawnOptions& options = {});

// The shell command ttyd runs for each client: it (re)creates the group session
// sessionName + "-ttyd-" + paneId, shows the pane's window in it and attaches.
std::string ttydScript(const std::string& sessionName, const std::string& paneId,
                       const std::string& tmuxEnv);

// The shell script that ends a ttyd once the tmux session it shows is gone. Arguments:
// ttyd's pid, its start time, the tmux socket (empty: the default one), the session name.
std::string ttydWatchScript(std::chrono::seconds period);

// QUORLANE_PANE_COLS and QUORLANE_PANE_ROWS as given, or "150" and "50".
std::pair<std::string, std::string> paneDimensions();

// Tells viewers which pane is in front, through the main pane's metadata queue. Never waits:
// a full queue drops the notice.
void NotifyActivePaneChange(const std::vector<core::PaneInfo>& panes, int activeIdx);

}  // namespace quorlane::workspace
