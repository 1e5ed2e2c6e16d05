#pragma once
// `quorlane mcp serve`: the MCP server Claude Code starts for the broadcast's tools.

#include <string>
#include <vector>

namespace quorlane::mcp {

// Runs the server with the arguments after "serve"; returns the exit status.
int RunServe(const std::vector<std::string>& args);

}  // namespace quorlane::mcp
