/*
 * Any exception escaping a role is written to standard error with the role's name and becomes exit
 * status 1.
 */
#include "app/role_guard.hpp"

#include <exception>
#include <string>

#include "core/debug.hpp"

namespace quorlane::app {

int RunGuarded(std::string_view name, const std::function<int()>& run) {
  std::string failure;
  try {
    return run();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  core::WriteStderrLine("Error: quorlane " + std::string(name) +
                        ": unexpected failure: " + failure);
  return 1;
}

}  // namespace quorlane::app
