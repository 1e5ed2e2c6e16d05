#include "mcp/server.hpp"

#include "core/debug.hpp"

namespace quorlane::mcp {

int RunServe(const std::vector<std::string>&) {
  core::WriteStderrLine("Error: mcp is not available in this build");
  return 1;
}

}  // namespace quorlane::mcp
