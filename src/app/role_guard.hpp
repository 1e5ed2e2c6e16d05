#pragma once
// The one top-level handler every role runs under: a failure that escapes a role becomes a
// clear message on standard error and a harmless exit status instead of an abort.

#include <functional>
#include <string_view>

namespace quorlane::app {

// Runs the role; an escaping exception writes "Error: quorlane <name>: unexpected failure:
// <what>" and gives status 1, the status of a failed one-shot command. The hook role answers
// its own failures with status 0 before they get here.
int RunGuarded(std::string_view name, const std::function<int()>& run);

}  // namespace quorlane::app
