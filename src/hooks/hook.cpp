#include "hooks/hook.hpp"

#include "core/debug.hpp"

namespace quorlane::hooks {

int RunHook(const std::vector<std::string>&) {
  core::WriteStderrLine("Error: hook is not available in this build");
  return 1;
}

}  // namespace quorlane::hooks
