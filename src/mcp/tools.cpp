/*
 * Answers MCP "tools/call" requests. handleMCPToolCall checks the params, looks the tool name up
 * in kHandlers and passes the raw "arguments" to that handler, which decodes them through
 * ToolArgs. It then wraps the handler's ToolResult with ToolResultJson and ResultResponse into one
 * reply line. Several handlers forward a request to the control socket through controlCall, while
 * the session tools read the session registry and change the shared ToolContext's selected
 * session. debug_env prints the environment with credential values masked.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include <re2/re2.h>

#include "control/control_client.hpp"
#include "core/session_registry.hpp"
#include "mcp/media.hpp"
#include "mcp/protocol.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::mcp {
namespace {

using Kind = ToolArgs::Kind;

ToolResult ok(std::string text) {
  return {std::move(text), false};
}
ToolResult failed(std::string text) {
  return {std::move(text), true};
}

// A control API call whose reply text is the tool's answer; a transport failure becomes
// failure_prefix + ": " + the client's error.
ToolResult controlCall(const ToolContext& context, const std::string& method,
                       const std::string& path, const std::string* body,
                       const std::string& failure_prefix) {
  // A null body picks the bodiless request, so GET /status and the POST endpoints here that carry
  // their arguments in the query send nothing after the headers.
  auto reply = body ? control::ControlHTTPRequestWithBody(context.socketPath, method, path, *body)
                    : control::ControlHTTPRequest(context.socketPath, method, path);
  if (!reply) return failed(failure_prefix + ": " + reply.error().message);
  return ok(*reply);
}

// Takes no arguments; the pointer is ignored, so any "arguments" value is accepted.
ToolResult getBroadcastStatus(ToolContext& context, const Json*) {
  return controlCall(context, "GET", "/status", nullptr, "Failed to get status");
}

ToolResult restartClaude(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"clearContext", Kind::kBool}});
  std::string path = "/restart-claude";
  if (args.Bool("clearContext")) path += "?clearContext=true";
  return controlCall(context, "POST", path, nullptr, "Failed to restart Claude");
}

ToolResult changeBroadcastURL(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"server_host", Kind::kString}});
  const std::string host = args.Str("server_host");
  if (host.empty()) return failed("server_host is required");
  // The host is URL-encoded, so a value such as "a&b=c" stays one query value instead of adding a
  // member.
  return controlCall(context, "POST", "/change-server?host=" + UrlEncode(host), nullptr,
                     "Failed to change server");
}

ToolResult configureOtel(ToolContext& context, const Json* arguments) {
  ToolArgs args(
      arguments,
      {{"endpoint", Kind::kString}, {"insecure", Kind::kBool}, {"service_name", Kind::kString}});
  const std::string endpoint = args.Str("endpoint");
  if (endpoint.empty()) return failed("endpoint is required (e.g. \"localhost:21208\")");
  // "insecure" defaults to true both when it is absent and when the arguments failed to decode,
  // e.g. {"endpoint":"x","insecure":"no"} empties every member, leaves the endpoint empty and is
  // refused above.
  const Json body = {{"endpoint", endpoint},
                     {"insecure", args.OptBool("insecure").value_or(true)},
                     {"service_name", args.Str("service_name")}};
  const std::string text = DumpJson(body);
  auto reply =
      control::ControlHTTPRequestWithBody(context.socketPath, "POST", "/configure-otel", text);
  if (!reply) return failed("Failed to configure OTEL: " + reply.error().message);
  return ok("OpenTelemetry configured: " + *reply);
}

ToolResult stopBroadcastTool(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"message", Kind::kString}, {"conclusion", Kind::kString}});
  // The conclusion is passed through as given; stopBroadcast replaces it with "failure" when the
  // push fails.
  return stopBroadcast(context, args.Str("message"), args.Str("conclusion"));
}

ToolResult listSessions(ToolContext& context, const Json*) {
  // Stale entries are cleaned first, so the list and its count reflect only sessions that survive
  // that cleanup.
  core::CleanStaleSessions();
  const auto sessions = core::FindAllActiveSessions();
  if (sessions.empty()) return ok("No active quorlane sessions found.");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> lines;
  for (const auto& s : sessions) {
    // Uptime is clamped at zero: with now = 100 and StartedAt = 130 the duration is 0s rather than
    // negative.
    const auto up = std::chrono::seconds(std::max<int64_t>(0, now - s.StartedAt));
    lines.push_back("- **" + s.SessionID + "**" +
                    (s.SessionID == context.selectedSession ? " (selected)" : "") + " \u2014 " +
                    s.ServerHost + " \u00b7 " + s.Project + " \u00b7 up " + FormatDuration(up) +
                    " (pid " + std::to_string(s.PID) + ")");
  }
  return ok("Active sessions (" + std::to_string(sessions.size()) + "):\n" + Join(lines, "\n"));
}

ToolResult selectSession(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"session_id", Kind::kString}});
  const std::string id = args.Str("session_id");
  if (id.empty()) return failed("session_id is required");
  auto file = core::ResolveTargetSession(id);
  // A broadcast whose process has ended can still be chosen while its file exists. An id
  // that is not a plain file name never reaches outside the sessions directory.
  if (!file && id.find('/') == std::string::npos && id != "..") {
    file = core::ReadSessionFile(core::SessionFilePath(id));
  }
  if (!file) return failed("Session " + Quote(id) + " not found");
  // The selection stores the id read from the session file, not the text the agent typed, and it
  // lasts for the life of the server process.
  context.selectedSession = file->SessionID;
  return ok("Selected session: " + file->SessionID + " (" + file->ServerHost + " \u00b7 " +
            file->Project + ")");
}

ToolResult debugEnv(ToolContext&, const Json*) {
  return ok(DebugEnvText(CurrentEnvironment()));
}

ToolResult shareMedia(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"file_path", Kind::kString}, {"caption", Kind::kString}});
  const std::string path = args.Str("file_path");
  if (path.empty()) return failed("file_path is required");
  return ShareMedia(context, path, args.Str("caption"));
}

// share_image behaves like share_media; only the argument name differs.
ToolResult shareImage(ToolContext& context, const Json* arguments) {
  ToolArgs args(arguments, {{"image_path", Kind::kString}, {"caption", Kind::kString}});
  const std::string path = args.Str("image_path");
  if (path.empty()) return failed("image_path is required");
  return ShareMedia(context, path, args.Str("caption"));
}

using Handler = ToolResult (*)(ToolContext&, const Json*);

struct Entry {
  std::string_view name;
  Handler handler;
};

// Searched linearly by handleMCPToolCall with the first match winning, so each name must appear
// once; order does not matter.
constexpr Entry kHandlers[] = {
    {"restart_claude", restartClaude},     {"get_broadcast_status", getBroadcastStatus},
    {"stop_broadcast", stopBroadcastTool}, {"share_image", shareImage},
    {"share_media", shareMedia},           {"list_sessions", listSessions},
    {"select_session", selectSession},     {"change_broadcast_url", changeBroadcastURL},
    {"configure_otel", configureOtel},     {"debug_env", debugEnv},
};

// Names whose values are credentials, compared in upper case. Exporter headers
// (OTEL_EXPORTER_OTLP_HEADERS, QUORLANE_OTLP_HEADERS) usually carry the collector's key.
constexpr const char* kSecretWords[] = {"TOKEN",   "SECRET",     "PASSWORD", "PASSWD",
                                        "KEY",     "CREDENTIAL", "AUTH",     "COOKIE",
                                        "PRIVATE", "HEADERS"};

// Matching is by substring after upper-casing, so "github_token" becomes "GITHUB_TOKEN" and is
// masked; any name merely containing a word, such as one ending in "KEY", is masked too.
bool secretName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](const char* word) { return name.find(word) != std::string::npos; });
}

}  // namespace

// Decoding is all or nothing: {"message":"hi","conclusion":3} returns before m_values is assigned,
// so both members read as empty, while undeclared members are dropped silently.
ToolArgs::ToolArgs(const Json* arguments, std::initializer_list<Member> members) {
  if (arguments == nullptr || !arguments->is_object()) return;
  Json values = Json::object();
  for (const auto& member : members) {
    auto it = arguments->find(member.name);
    // A JSON null counts as absent, so it never spoils the decode.
    if (it == arguments->end() || it->is_null()) continue;
    const bool right = member.kind == Kind::kString ? it->is_string() : it->is_boolean();
    if (!right) return;  // one bad member spoils the whole decode
    values[member.name] = *it;
  }
  m_values = std::move(values);
}

std::optional<bool> ToolArgs::OptBool(const char* name) const {
  auto it = m_values.find(name);
  if (it == m_values.end()) return std::nullopt;
  // Only booleans are stored under kBool members, so get<bool> holds when name was declared as
  // kBool.
  return it->get<bool>();
}

Json ToolResultJson(const ToolResult& result) {
  // The content array always holds exactly one text item; failures are reported through isError
  // rather than as JSON-RPC errors.
  return {{"content", Json::array({Json{{"text", result.text}, {"type", "text"}}})},
          {"isError", result.isError}};
}

std::string handleMCPToolCall(ToolContext& context, const Json& id,
                              const std::optional<Json>& params) {
  // Missing or non-object params end with -32602 before any tool runs.
  if (!params || !params->is_object()) return ErrorResponse(id, kInvalidParams, "Invalid params");
  auto name_it = params->find("name");
  // A name that is absent or null passes this check and becomes the empty string, which matches no
  // handler and ends in "Unknown tool: ".
  if (name_it != params->end() && !name_it->is_string() && !name_it->is_null()) {
    return ErrorResponse(id, kInvalidParams, "Invalid params");
  }
  const std::string name = JsonStr(*params, "name");
  const Json* arguments = nullptr;
  // The pointer refers into params and is only valid during this call; without "arguments" it
  // stays null and every ToolArgs member reads as empty.
  if (auto it = params->find("arguments"); it != params->end()) arguments = &*it;
  for (const auto& entry : kHandlers) {
    if (entry.name == name) {
      return ResultResponse(id, ToolResultJson(entry.handler(context, arguments)));
    }
  }
  return ErrorResponse(id, kInvalidParams, "Unknown tool: " + name);
}

std::string DebugEnvText(const std::vector<std::string>& environment) {
  // user:password@ inside URL-like values (proxies, remotes) is a credential as well.
  static const RE2 kUserInfo(R"((://[^/@:\s]*):[^/@\s]*@)");
  std::vector<std::string> lines;
  lines.reserve(environment.size());
  for (const auto& entry : environment) {
    // An entry without '=' has npos here, so name is the whole entry; it is never masked by name
    // and only the URL rule applies.
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (eq != std::string::npos && secretName(name)) {
      lines.push_back(name + "=****");
      continue;
    }
    std::string line = entry;
    // GlobalReplace masks every URL-like credential in the value, e.g. a list of several proxies.
    RE2::GlobalReplace(&line, kUserInfo, "\\1:****@");
    lines.push_back(std::move(line));
  }
  return Join(lines, "\n");
}

}  // namespace quorlane::mcp
