#pragma once
// The command guard: refuses shell commands that kill processes broadly (by name, by pattern
// or a whole process group), since in a broadcast container they also end the agent itself
// and the broadcaster.

#include <string>
#include <string_view>

namespace quorlane::hooks {

struct KillVerdict {
  bool dangerous = false;
  std::string description;  // which kind of kill, when dangerous
};

// Looks at each segment of the command (split at &&, ||, ;, &, | and line feeds) in order;
// the first segment with a broad kill decides.
KillVerdict dangerousProcessKill(std::string_view command);

// The message given to the agent for a refused command of the described kind.
std::string guardReason(std::string_view description);

}  // namespace quorlane::hooks
