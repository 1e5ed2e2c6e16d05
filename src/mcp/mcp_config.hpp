#pragma once
// Registration of our MCP server in the project's ".mcp.json", so the Claude Code we launch
// starts "quorlane mcp serve" with the environment the service handed out. Everything else in
// the file is carried over.

#include <map>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quorlane::mcp {

inline constexpr const char* kMCPConfigFile = ".mcp.json";

// Sets mcpServers[name] = {command, args ["mcp","serve","--plugin",name], env}; env none
// writes null. The file is resolved against the working directory unless dir is given.
Status InjectPluginMCP(const std::string& name, const std::string& executable,
                       const std::optional<std::map<std::string, std::string>>& env,
                       const std::string& dir = {});

// Deletes mcpServers["quorlane"] (and mcpServers when it ends up empty); errors are ignored.
void RemoveMCPConfig(const std::string& dir = {});

}  // namespace quorlane::mcp
