#pragma once
// The MCP tools. Most forward one request to the orchestrator's control API and hand its
// reply text back to the agent; the session tools pick among several broadcasts, and
// "stop_broadcast" checks and pushes the work with git before it ends the broadcast.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace quorlane::mcp {

// What the tools share for the life of the server process.
struct ToolContext {
  std::string socketPath;       // the control socket
  std::string selectedSession;  // from QUORLANE_SESSION_ID; changed by select_session
  std::string workDir;          // the agent's working directory (empty: ours)
  std::chrono::milliseconds gitTimeout = std::chrono::seconds(30);
  // A push may transfer a lot, but it must never hold the agent forever.
  std::chrono::milliseconds pushTimeout = std::chrono::minutes(5);
  // Runs work the reply must not wait for (the workspace archive upload); empty: a task of
  // its own that the process does not wait for at exit.
  std::function<void(std::function<void()>)> startTask;
};

// Whether background work started by the tools is still running.
bool BackgroundTasksRunning();

// The tool's answer: its text, and whether it reports a failure.
struct ToolResult {
  std::string text;
  bool isError = false;
};

// {"content":[{"text":…,"type":"text"}],"isError":…}
Json ToolResultJson(const ToolResult& result);

// Answers "tools/call" with the reply line: a tool result, or the JSON-RPC errors for
// unreadable params and unknown tool names.
std::string handleMCPToolCall(ToolContext& context, const Json& id,
                              const std::optional<Json>& params);

// The tool's arguments: only the declared members of the right type; all of them empty when
// the arguments are not an object or one declared member has another type.
class ToolArgs {
 public:
  enum class Kind { kString, kBool };
  struct Member {
    const char* name;
    Kind kind;
  };
  ToolArgs(const Json* arguments, std::initializer_list<Member> members);

  std::string Str(const char* name) const { return JsonStr(m_values, name); }
  bool Bool(const char* name) const { return JsonBool(m_values, name); }
  std::optional<bool> OptBool(const char* name) const;

 private:
  Json m_values = Json::object();
};

// "stop_broadcast": commit check, background-agent check, push, then the stop request.
ToolResult stopBroadcast(ToolContext& context, const std::string& message,
                         const std::string& conclusion);

// "debug_env" text for an environment (NAME=value entries): credential values masked.
std::string DebugEnvText(const std::vector<std::string>& environment);

}  // namespace quorlane::mcp
