#pragma once
// The stop gate: reports the agent's last words and, in automated jobs, keeps the agent from
// finishing while its work is uncommitted, background agents still run, or the broadcast is
// still live without the agent having ended it.

#include <chrono>
#include <string>

#include "hooks/hook_context.hpp"

namespace quorlane::hooks {

struct StopOptions {
  // Pause before refusing while background agents run, so the agent does not spin.
  std::chrono::milliseconds agent_wait{std::chrono::seconds(60)};
  // A git that hangs lets the agent finish rather than holding it.
  std::chrono::milliseconds git_timeout{std::chrono::seconds(60)};
};

// Refusals of the live-broadcast gate so far in this broadcast; 0 when unknown.
int readStopBlockCount(const std::string& session_id);
void writeStopBlockCount(const std::string& session_id, int count);

HookOutcome handleStopInput(const HookInput& in, const StopOptions& options = {});
HookOutcome handleHookStop();

}  // namespace quorlane::hooks
