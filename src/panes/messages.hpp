#pragma once
// The messages of the side panes' loops.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/status.hpp"
#include "panes/client.hpp"
#include "ui/keys.hpp"
#include "ui/program.hpp"

namespace quorlane::panes {

// The one-second poll tick.
struct statusTickMsg {};
// The 50-millisecond lobby animation tick.
struct LobbyTickMsg {};
// A poll result: the status (none from the bar's pane-only poll) and the pane list (none
// when that request failed).
struct statusUpdatedMsg {
  std::optional<StatusResponse> Status;
  std::optional<std::vector<core::PaneStatus>> Panes;
};
// A failed status poll.
struct statusErrorMsg {
  std::string Err;
};
// The help screen's 30-second redraw tick.
struct helpTickMsg {};

// One entry of the info pane's "Resume Session" list.
struct sessionEntry {
  std::string sessionId;
  std::string firstPrompt;
  std::string lastUpdated;  // shown as it is
  int messageCount = 0;
  bool operator==(const sessionEntry&) const = default;
};
// The Claude Code conversations of the project, found by a background scan.
struct sessionsLoadedMsg {
  std::vector<sessionEntry> Sessions;
};

using PaneMsg = std::variant<ui::KeyMsg, ui::WindowSizeMsg, statusTickMsg, LobbyTickMsg,
                             statusUpdatedMsg, statusErrorMsg, helpTickMsg, sessionsLoadedMsg>;
using PaneCmd = ui::Cmd<PaneMsg>;
using PaneModel = ui::Model<PaneMsg>;

}  // namespace quorlane::panes
