#pragma once
// `quorlane hook <event>`: the handler Claude Code runs at points of its work. One short
// process per event reads the event's JSON on standard input, reports it to the broadcast's
// service and answers Claude Code through standard output and the exit status.

#include <functional>
#include <string>
#include <vector>

#include "hooks/hook_context.hpp"

namespace quorlane::hooks {

// Dispatches on the event word under the "quorlane.hook" span and returns the answer.
HookOutcome HandleHookCommand(const std::vector<std::string>& args);

// Runs one handler under the "quorlane.hook" span of the event word. A failure that escapes
// the handler is recorded on the span and answered harmlessly (status 0, a message on
// standard error): a fault of ours must neither block Claude Code nor lose the span.
HookOutcome RunHookHandler(const std::string& word, const std::function<HookOutcome()>& handler);

// Runs the hook role with the arguments after "hook"; returns the exit status once the answer
// is written and tracing is flushed.
int RunHook(const std::vector<std::string>& args);

}  // namespace quorlane::hooks
