#pragma once
// `quorlane hook <event>`: the handler Claude Code runs at points of its work.

#include <string>
#include <vector>

namespace quorlane::hooks {

// Runs the hook role with the arguments after "hook"; returns the exit status.
int RunHook(const std::vector<std::string>& args);

}  // namespace quorlane::hooks
