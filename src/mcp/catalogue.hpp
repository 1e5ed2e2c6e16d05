#pragma once
// What the MCP server offers: its identity, the ten tools with their input schemas and the
// three prompts, each of which asks the agent to call one of the tools.

#include <optional>

#include "platform/json.hpp"

namespace quorlane::mcp {

// The "initialize" result: capabilities, protocol version and server name.
Json InitializeResult();

// The tool catalogue, in the order the agent sees it.
Json mcpToolsList();

// The prompt list: [{"description","name"}] for restart, status and stop.
Json mcpPromptsList();

// The reply line to "prompts/get".
std::string handleMCPPromptGet(const Json& id, const std::optional<Json>& params);

}  // namespace quorlane::mcp
