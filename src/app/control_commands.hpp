#pragma once
// Three one-shot commands for key bindings, the tmux status line and scripts:
// stop-broadcast, viewers and cycle-agent. Each runs in a fraction of a second and keeps
// no state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::app {

struct StopBroadcastOptions {
  std::string message;
  std::string conclusion;
};

// "--message X", "--message=X", "--conclusion X", "--conclusion=X"; a later occurrence
// wins, an option without its value at the end and every other argument are ignored.
StopBroadcastOptions ParseStopBroadcastArgs(const std::vector<std::string>& args);

// The index of the window to select from `list-windows -F "#{window_index} #{window_name}
// #{window_active}"` output, skipping the side windows; none when there is no agent window.
std::optional<int> CycleAgentTarget(std::string_view listing, bool next);

int RunStopBroadcast(const std::vector<std::string>& args);
int RunViewers(const std::vector<std::string>& args);
int RunCycleAgent(const std::vector<std::string>& args);

}  // namespace quorlane::app
