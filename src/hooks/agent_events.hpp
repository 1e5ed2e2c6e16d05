#pragma once
// The secondary events of a Claude Code session: subagents starting and stopping, team tasks
// created and completed, and the conversation being compacted. Each posts one metadata record
// and lets Claude Code go on (status 0); only the subagent start may answer, with the
// configured instruction for every subagent.

#include <string>

#include "hooks/hook_context.hpp"

namespace quorlane::hooks {

// A compaction summary keeps at most this many bytes, then "…".
inline constexpr std::size_t kMaxCompactSummaryBytes = 500;

// The text appended to every subagent's context: SUBAGENT_PROMPT_SUFFIX as it stands, else the
// trimmed content of the file SUBAGENT_PROMPT_SUFFIX_FILE names; "" when neither gives one.
std::string SubagentPromptSuffix();

HookOutcome handleSubagentStartInput(const HookInput& in);
HookOutcome handleSubagentStopInput(const HookInput& in);
HookOutcome handleTaskCreatedInput(const HookInput& in);
HookOutcome handleTaskCompletedInput(const HookInput& in);
HookOutcome handlePreCompactInput(const HookInput& in);
HookOutcome handlePostCompactInput(const HookInput& in);

HookOutcome handleHookSubagentStart();
HookOutcome handleHookSubagentStop();
HookOutcome handleHookTaskCreated();
HookOutcome handleHookTaskCompleted();
HookOutcome handleHookPreCompact();
HookOutcome handleHookPostCompact();

}  // namespace quorlane::hooks
