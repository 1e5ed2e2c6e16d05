/*
 * Talks to the orchestrator's control API and decodes its JSON replies. Every Client call goes
 * through request, which sends one HTTP request over the Unix socket with the client's timeout, an
 * optional stop token and a body cap. It returns the reply body or the transport error. GetStatus
 * and GetPanes pass that body to ParseStatusResponse or ParsePaneList. These accept JSON null as
 * an empty result and fail on a wrong top-level or member type. The POST calls discard the body.
 * NewClient points a client at control.sock in the state directory.
 */
#include "panes/client.hpp"

#include "core/session_registry.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorlane::panes {
namespace {

// Go-like strictness for typed members: a member of the wrong type fails the decode, a
// missing one keeps its zero value.
Status readString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  // Null counts as missing, so out keeps what it held. The callers pass freshly built structs, so
  // that value is an empty string.
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(std::string("invalid ") + key + ": not a string");
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

Result<StatusResponse> ParseStatusResponse(std::string_view body) {
  auto json = ParseJson(body);
  // A body that is not JSON at all passes the parser's error through unchanged.
  if (!json) return tl::unexpected(json.error());
  StatusResponse status;
  if (json->is_null()) return status;
  if (!json->is_object()) return Fail("invalid status reply: not an object");
  // The table pairs each JSON key with the member it fills, so one loop applies the same type rule
  // to all six strings. The first bad member stops the decode.
  for (auto [key, field] : {std::pair{"sessionId", &status.SessionID},
                            {"broadcastId", &status.BroadcastID},
                            {"url", &status.URL},
                            {"pinCode", &status.PinCode},
                            {"uptime", &status.Uptime},
                            {"phase", &status.Phase}}) {
    if (auto ok = readString(*json, key, *field); !ok) return tl::unexpected(ok.error());
  }
  if (auto it = json->find("viewers"); it != json->end() && !it->is_null()) {
    // A count given as a string or with a fractional part fails the whole decode.
    if (!it->is_number_integer()) return Fail("invalid viewers: not an integer");
    status.Viewers = it->get<int>();
  }
  return status;
}

Result<std::vector<core::PaneStatus>> ParsePaneList(std::string_view body) {
  auto json = ParseJson(body);
  if (!json) return tl::unexpected(json.error());
  std::vector<core::PaneStatus> panes;
  if (json->is_null()) return panes;
  if (!json->is_array()) return Fail("invalid pane list: not an array");
  // An entry that is not an object rejects the whole list instead of being skipped.
  for (const auto& item : *json) {
    if (!item.is_object()) return Fail("invalid pane list: entry is not an object");
    core::PaneStatus pane;
    if (auto ok = readString(item, "paneId", pane.PaneId); !ok) return tl::unexpected(ok.error());
    if (auto ok = readString(item, "name", pane.Name); !ok) return tl::unexpected(ok.error());
    // A missing or null "active" leaves Active at its default value.
    if (auto it = item.find("active"); it != item.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail("invalid active: not a boolean");
      pane.Active = it->get<bool>();
    }
    panes.push_back(std::move(pane));
  }
  return panes;
}

Client::Client(std::string sock_path, std::chrono::milliseconds timeout)
    : m_sockPath(std::move(sock_path)), m_timeout(timeout) {}

Client NewClient() {
  return Client(core::QuorlaneDir() + "/control.sock");
}

Result<std::string> Client::request(const std::string& method, const std::string& path,
                                    const std::string& body, std::stop_token stop) const {
  HttpRequest req;
  req.method = method;
  // The host part is fixed. The Unix socket decides where the request goes, and the URL only
  // supplies the path.
  req.url = "http://localhost" + path;
  req.unix_socket = m_sockPath;
  req.timeout = m_timeout;
  req.stop = stop;
  // 1 << 20 is 1 MiB.
  req.max_body = 1 << 20;  // the replies are a few hundred bytes; refuse a flood
  // Only requests with a body carry a Content-Type header, so GETs go out without one.
  if (!body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  auto reply = HttpDo(req);
  if (!reply) return tl::unexpected(reply.error());
  return std::move(reply->body);
}

Result<StatusResponse> Client::GetStatus(std::stop_token stop) const {
  auto body = request("GET", "/status", {}, stop);
  if (!body) return tl::unexpected(body.error());
  return ParseStatusResponse(*body);
}

Result<std::vector<core::PaneStatus>> Client::GetPanes(std::stop_token stop) const {
  auto body = request("GET", "/panes", {}, stop);
  if (!body) return tl::unexpected(body.error());
  return ParsePaneList(*body);
}

Status Client::PostFKey(const std::string& key) const {
  // The body argument is empty, so no body or Content-Type is sent. No stop token is passed, so
  // only the timeout can cut the call short.
  auto body = request("POST", "/fkey?key=" + UrlEncode(key), {});
  if (!body) return tl::unexpected(body.error());
  return Ok();
}

Status Client::PostStartStream(bool prompt_sharing, bool share_project_info,
                               const std::string& claude_resume_id) const {
  // The JSON is built by hand: the booleans become literal true or false, and JsonString quotes
  // the resume id. For example, false, true and "abc" give
  // {"promptSharing":false,"shareProjectInfo":true,"claudeResumeId":"abc"}.
  std::string json = std::string("{\"promptSharing\":") + (prompt_sharing ? "true" : "false") +
                     ",\"shareProjectInfo\":" + (share_project_info ? "true" : "false");
  if (!claude_resume_id.empty()) json += ",\"claudeResumeId\":" + JsonString(claude_resume_id);
  json += "}";
  auto body = request("POST", "/start-stream", json);
  if (!body) return tl::unexpected(body.error());
  return Ok();
}

}  // namespace quorlane::panes
