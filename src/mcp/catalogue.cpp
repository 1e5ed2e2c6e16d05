/*
 * Builds the MCP server's advertised catalogue as JSON: the initialize result, ten tool
 * descriptors, three prompts and the reply to prompts/get. Tools are declared as plain Tool and
 * Property records, and toolJson turns them into JSON Schema objects each time the list is
 * requested. Prompts come from a fixed table in which each entry names one tool. prompts/list
 * shows only the short listed text, while prompts/get turns the description into a single user
 * message telling the agent to call that tool.
 */
#include "mcp/catalogue.hpp"

#include <string>
#include <vector>

#include "core/ids.hpp"
#include "mcp/protocol.hpp"

namespace quorlane::mcp {
namespace {

// One input parameter of a tool; extra starts as an empty object, so a property without enum or
// default adds nothing beyond description and type.
struct Property {
  const char* name;
  const char* type;
  std::string description;
  Json extra = Json::object();  // "enum" or "default" where the tool has one
};

struct Tool {
  const char* name;
  const char* description;
  std::vector<Property> properties;
  std::vector<const char*> required;
};

// Copies extra first and then sets description and type, so an enum or default sits beside them in
// the same schema object; for stop_broadcast, conclusion becomes
// {"description":…,"enum":["success","failure","cancelled"],"type":"string"}.
Json toolJson(const Tool& tool) {
  Json properties = Json::object();
  for (const auto& p : tool.properties) {
    Json property = p.extra;
    property["description"] = p.description;
    property["type"] = p.type;
    properties[p.name] = std::move(property);
  }
  Json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  // A required list is written only when non-empty, so parameterless tools such as list_sessions
  // carry just properties and type.
  if (!tool.required.empty()) schema["required"] = tool.required;
  return {
      {"description", tool.description}, {"inputSchema", std::move(schema)}, {"name", tool.name}};
}

// Rebuilt on every call; entries ending in two empty braces take no parameters, and the order here
// is the order mcpToolsList returns.
std::vector<Tool> tools() {
  // The server_host description is composed from core::kDefaultServerHost, so its example follows
  // that constant.
  const std::string hostExample = std::string("The server host to connect to (e.g. \"") +
                                  core::kDefaultServerHost + "\" or \"localhost:3000\")";
  return {
      {"restart_claude",
       "Restart Claude Code in the broadcast tmux session. The broadcast continues "
       "uninterrupted \u2014 only Claude is restarted with a fresh context.",
       {},
       {}},
      {"get_broadcast_status",
       "Get current broadcast status including stream ID, viewer count, uptime, and URL.",
       {},
       {}},
      {"stop_broadcast",
       "Stop the broadcast and end the session. Optionally include a completion message (e.g. "
       "summary of what was accomplished) and conclusion status.",
       {{"message", "string",
         "A completion message or summary of what was accomplished. This will be posted as a "
         "comment on the associated task."},
        {"conclusion", "string", "The conclusion status of the session (default: success)",
         Json{{"enum", {"success", "failure", "cancelled"}}}}},
       {}},
      {"share_image",
       "Share an image with the live broadcast audience. The image will be queued for the "
       "stream owner's approval before being shown to viewers. Alias for share_media.",
       {{"image_path", "string", "Absolute path to the image file to share"},
        {"caption", "string", "Optional caption describing the image"}},
       {"image_path"}},
      {"share_media",
       "Share any file (image, video, PDF, HTML) as a proof artifact. Images < 1 MB are sent "
       "inline; larger files and videos are uploaded to the server. The file will be queued for "
       "the stream owner's approval before being shown to viewers.",
       {{"file_path", "string", "Absolute path to the file to share"},
        {"caption", "string", "Optional caption describing the file"}},
       {"file_path"}},
      {"list_sessions", "List all running quorlane broadcast sessions.", {}, {}},
      {"select_session",
       "Select which quorlane broadcast session to target for subsequent tool calls.",
       {{"session_id", "string", "The session ID of the session to select"}},
       {"session_id"}},
      {"change_broadcast_url",
       "Change the broadcast server host mid-session.",
       {{"server_host", "string", hostExample}},
       {"server_host"}},
      {"configure_otel",
       "Dynamically configure OpenTelemetry tracing on the running CLI.",
       {{"endpoint", "string", "OTLP HTTP endpoint host:port"},
        {"insecure", "boolean", "Use HTTP instead of HTTPS (default: true)",
         Json{{"default", true}}},
        {"service_name", "string", "Service name for traces (default: \"quorlane-cli\")"}},
       {"endpoint"}},
      {"debug_env", "List all environment variables visible to the MCP server process.", {}, {}},
  };
}

struct Prompt {
  const char* name;
  const char* tool;
  const char* description;  // in prompts/get
  const char* listed;       // in prompts/list
};

// Each prompt points at a tool by its name in tools(); description feeds the generated sentence
// and so ends with a period, while listed has none.
constexpr Prompt kPrompts[] = {
    {"restart", "restart_claude", "Restart Claude Code in the broadcast tmux session.",
     "Restart Claude Code in the broadcast tmux session"},
    {"status", "get_broadcast_status", "Get current broadcast status.",
     "Get current broadcast status"},
    {"stop", "stop_broadcast", "Stop the broadcast entirely.", "Stop the broadcast"},
};

}  // namespace

// The empty prompts and tools objects advertise both capabilities; the protocol version and server
// version are fixed strings.
Json InitializeResult() {
  return {{"capabilities", {{"prompts", Json::object()}, {"tools", Json::object()}}},
          {"protocolVersion", "2024-11-05"},
          {"serverInfo", {{"name", "quorlane"}, {"version", "0.1.0"}}}};
}

Json mcpToolsList() {
  Json list = Json::array();
  for (const auto& tool : tools()) list.push_back(toolJson(tool));
  return list;
}

Json mcpPromptsList() {
  Json list = Json::array();
  for (const auto& prompt : kPrompts) {
    list.push_back({{"description", prompt.listed}, {"name", prompt.name}});
  }
  return list;
}

// Validation runs before any lookup: params must be an object, name may be absent, a string or
// null, and arguments, when present and not null, must be an object whose values are strings or
// null; any other shape gives kInvalidParams.
std::string handleMCPPromptGet(const Json& id, const std::optional<Json>& params) {
  const bool valid =
      params && params->is_object() &&
      (!params->contains("name") || (*params)["name"].is_string() || (*params)["name"].is_null());
  if (!valid) return ErrorResponse(id, kInvalidParams, "Invalid params");
  if (auto args = params->find("arguments"); args != params->end() && !args->is_null()) {
    if (!args->is_object()) return ErrorResponse(id, kInvalidParams, "Invalid params");
    for (const auto& value : *args) {
      if (!value.is_string() && !value.is_null()) {
        return ErrorResponse(id, kInvalidParams, "Invalid params");
      }
    }
  }
  const std::string name = JsonStr(*params, "name");
  for (const auto& prompt : kPrompts) {
    if (name != prompt.name) continue;
    // For "stop" the text reads "Use the stop_broadcast tool from the quorlane MCP server to Stop
    // the broadcast entirely.", with the description pasted in as it stands.
    const std::string text = std::string("Use the ") + prompt.tool +
                             " tool from the quorlane MCP server to " + prompt.description;
    Json message = {{"content", {{"text", text}, {"type", "text"}}}, {"role", "user"}};
    return ResultResponse(
        id, Json{{"description", prompt.description}, {"messages", Json::array({message})}});
  }
  // A name matching no entry, an empty one included, also answers kInvalidParams, with the name
  // appended to the message.
  return ErrorResponse(id, kInvalidParams, "Unknown prompt: " + name);
}

}  // namespace quorlane::mcp
