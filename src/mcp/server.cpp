#include "mcp/server.hpp"

#include <cstdlib>
#include <iostream>

#include "control/control_server.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"
#include "platform/format.hpp"

namespace quorlane::mcp {

int RunServe(const std::vector<std::string>&) {
  // Standard output carries only replies; C stdio is not used by this role.
  std::ios::sync_with_stdio(false);
  ToolContext context;
  context.socketPath = control::ControlSocketPath();
  context.selectedSession = Getenv("QUORLANE_SESSION_ID");
  Dispatcher dispatcher([&context](const Json& id, const std::optional<Json>& params) {
    return handleMCPToolCall(context, id, params);
  });
  Serve(std::cin, std::cout, dispatcher);
  std::cout.flush();
  // An archive upload still running is cut off: Claude Code has closed our input, and a
  // detached task must not meet the process's static destructors.
  if (BackgroundTasksRunning()) std::_Exit(0);
  return 0;
}

}  // namespace quorlane::mcp
