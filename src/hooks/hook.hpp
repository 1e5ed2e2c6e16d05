#pragma once
// `quorlane hook <event>`: the handler Claude Code runs at points of its work. One short
// process per event reads the event's JSON on standard input, reports it to the broadcast's
// service and answers Claude Code through standard output and the exit status.

#include <string>
#include <vector>

#include "hooks/hook_context.hpp"

namespace quorlane::hooks {

// Dispatches on the event word under the "quorlane.hook" span and returns the answer.
HookOutcome HandleHookCommand(const std::vector<std::string>& args);

// Runs the hook role with the arguments after "hook"; returns the exit status once the answer
// is written and tracing is flushed.
int RunHook(const std::vector<std::string>& args);

}  // namespace quorlane::hooks
