/*
 * Serves each control API route by reading or updating the shared status record under its mutex
 * and passing UI messages to the orchestrator through the deliver callback. Handle matches the
 * path against a fixed table and checks the method before calling the member handler. Status
 * values are copied out under the lock and serialized afterwards. Work the reply must not wait
 * for, such as restarts and stop messages, goes through the task starter so the reply is sent at
 * once.
 */
#include "control/handlers.hpp"

#include <optional>

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "platform/json.hpp"

namespace quorlane::control {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kStopReply =
    R"({"ok":true,"message":"Session will end in 10 seconds. Final metadata and transcript will be flushed before disconnecting."})";

// A missing key and an empty value both read as "", so callers cannot tell them apart.
std::string queryValue(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// The body as a JSON object; "null" counts as an empty object, as a lenient decoder has it.
std::optional<Json> decodeObject(const std::string& body) {
  // Any parse failure gives nullopt, and so does an array, number or string body: "[]" yields
  // nullopt while "null" yields {}.
  auto parsed = ParseJson(body);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return std::nullopt;
  return *parsed;
}

// Reads a string member; false when it is present with another type (null reads as "").
bool readString(const Json& object, const char* key, std::string& out) {
  // An absent or null member leaves out untouched, so the caller's initial value acts as the
  // default.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

namespace {

OrderedJson panesValue(const std::vector<core::PaneStatus>& panes) {
  // No panes give JSON null, not an empty array, so clients see "panes":null both from /panes and
  // in the init event.
  if (panes.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& pane : panes) list.push_back(pane.ToJson());
  return list;
}

}  // namespace

std::string panesJson(const std::vector<core::PaneStatus>& panes) {
  return DumpJson(panesValue(panes));
}

Handlers::Handlers(core::SharedStatus& status, core::DeliverFn deliver, RestartFunc restart,
                   ConfigureOtelFunc configureOtel, TaskStarter startTask)
    : m_status(status),
      m_deliver(std::move(deliver)),
      m_restart(std::move(restart)),
      m_configureOtel(std::move(configureOtel)),
      m_startTask(std::move(startTask)) {}

Response Handlers::Handle(const Request& req, const std::string& path, const Query& query) {
  struct Route {
    const char* path;
    bool postOnly;
    Response (Handlers::*handler)(const Request&, const Query&);
  };
  // Paths must match exactly, with no trailing slash or prefix matching; routes not marked
  // postOnly accept any method.
  static const Route kRoutes[] = {
      {"/restart-claude", true, &Handlers::restartClaude},
      {"/status", false, &Handlers::statusReply},
      {"/stop-broadcast", true, &Handlers::stopBroadcast},
      {"/change-server", true, &Handlers::changeServer},
      {"/image-queued", true, &Handlers::imageQueued},
      {"/configure-otel", true, &Handlers::configureOtel},
      {"/fkey", true, &Handlers::fkey},
      {"/panes", false, &Handlers::panes},
      {"/start-stream", true, &Handlers::startStream},
  };
  for (const auto& route : kRoutes) {
    if (path != route.path) continue;
    if (route.postOnly && req.method() != http::verb::post) {
      return errorReply(req, http::status::method_not_allowed, "method not allowed");
    }
    return (this->*route.handler)(req, query);
  }
  return errorReply(req, http::status::not_found, "404 page not found");
}

void Handlers::deliver(core::UiMsg message) {
  if (m_deliver) (void)m_deliver(std::move(message));
}

void Handlers::restartInBackground(bool resume) {
  std::string claudeSessionID, tmuxSession;
  {
    // Both ids are copied under the lock before the task starts, so the task never touches the
    // shared status and uses the values as of the request.
    std::lock_guard lock(m_status.Mu);
    claudeSessionID = m_status.ClaudeSessionID;
    tmuxSession = m_status.TmuxSession;
  }
  m_startTask([this, resume, claudeSessionID, tmuxSession] {
    core::Debugf("[control] executing restart for session={} resume={}", tmuxSession, resume);
    if (m_restart) (void)m_restart(tmuxSession, resume, claudeSessionID, {});
  });
}

Response Handlers::restartClaude(const Request& req, const Query& query) {
  // Only the exact value "true" clears context; "True", "1" or a missing parameter all resume the
  // existing Claude session.
  const bool fresh = queryValue(query, "clearContext") == "true";
  const bool resume = !fresh;
  if (core::DebugEnabled()) {
    std::string claudeSessionID;
    {
      std::lock_guard lock(m_status.Mu);
      claudeSessionID = m_status.ClaudeSessionID;
    }
    core::Debugf("[control] restart-claude request received (resume={}, claudeSessionID={})",
                 resume, claudeSessionID);
  }
  // Returns at once; the restart runs later on its own task, so the reply says nothing about
  // whether it succeeded.
  restartInBackground(resume);
  return makeReply(req, http::status::ok, R"({"ok":true,"message":"restart signal sent"})");
}

Response Handlers::statusReply(const Request& req, const Query&) {
  Json body;
  {
    std::lock_guard lock(m_status.Mu);
    // All eight fields come from one locked section, so the reply is a consistent snapshot.
    body = Json{{"broadcastId", m_status.BroadcastID},
                {"pendingImages", m_status.PendingImages},
                {"phase", m_status.Phase},
                {"pinCode", m_status.PinCode},
                {"sessionId", m_status.SessionID},
                {"uptime", m_status.Uptime},
                {"url", m_status.URL},
                {"viewers", m_status.Viewers}};
  }
  return makeReply(req, http::status::ok, DumpJson(body), kJson);
}

Response Handlers::stopBroadcast(const Request& req, const Query& query) {
  core::ControlStopMsg msg;
  msg.Message = queryValue(query, "message");
  msg.Conclusion = queryValue(query, "conclusion");
  if (auto body = decodeObject(req.body())) {
    std::string message, conclusion, commit, branch, pushError;
    // One wrongly typed member discards the whole body, keeping only the query values and leaving
    // the git fields empty; e.g. {"gitCommit":5} also drops a valid "message" beside it.
    if (readString(*body, "message", message) && readString(*body, "conclusion", conclusion) &&
        readString(*body, "gitCommit", commit) && readString(*body, "gitBranch", branch) &&
        readString(*body, "gitPushError", pushError)) {
      // An empty body value never overrides a query value: message=a with {"message":""} keeps
      // "a".
      if (!message.empty()) msg.Message = message;
      if (!conclusion.empty()) msg.Conclusion = conclusion;
      msg.GitCommit = commit;
      msg.GitBranch = branch;
      msg.GitPushError = pushError;
    }
  }
  // deliver waits until the loop takes the message, so it runs on a separate task and the reply
  // returns without waiting.
  m_startTask([this, msg] { deliver(msg); });
  return makeReply(req, http::status::ok, kStopReply);
}

Response Handlers::changeServer(const Request& req, const Query& query) {
  const std::string host = queryValue(query, "host");
  if (host.empty()) {
    return errorReply(req, http::status::bad_request, R"({"error":"host parameter required"})");
  }
  std::string url, sessionID;
  std::shared_ptr<core::Closeable> connection;
  {
    // Host and URL change in one locked section, so a /status reader never sees the new host with
    // the old URL.
    std::lock_guard lock(m_status.Mu);
    m_status.ServerHost = host;
    const std::string id = m_status.BroadcastID.empty() ? m_status.SessionID : m_status.BroadcastID;
    url = core::BuildViewerURL(host, id);
    m_status.URL = url;
    connection = m_status.ServerConn;
    sessionID = m_status.SessionID;
  }
  if (!sessionID.empty()) {
    // Persisting the host is best-effort: when no session file can be read, or the write fails,
    // nothing is reported and the reply still says ok.
    if (auto file = core::ReadSessionFile(core::SessionFilePath(sessionID))) {
      file->ServerHost = host;
      (void)core::WriteSessionFile(*file);
    }
  }
  // deliver blocks until the loop takes the message, so this handler may wait on the loop before
  // it closes the connection and replies.
  deliver(core::ControlServerChangedMsg{url});
  // The relay notices the closed connection and reconnects, now to the new host.
  if (connection) connection->Close();
  Json body{{"ok", true}, {"serverHost", host}, {"url", url}};
  return makeReply(req, http::status::ok, DumpJson(body), kJson);
}

Response Handlers::imageQueued(const Request& req, const Query&) {
  auto parsed = ParseJson(req.body());
  if (!parsed) return errorReply(req, http::status::bad_request, "invalid json");
  auto image = core::PendingImage::FromJson(*parsed);
  if (!image) return errorReply(req, http::status::bad_request, "invalid json");
  deliver(core::ImageQueuedMsg{*image});
  return makeReply(req, http::status::ok, R"({"ok":true})");
}

Response Handlers::configureOtel(const Request& req, const Query&) {
  std::string endpoint, serviceName;
  bool insecure = false;
  // A body that is not an object, or any wrongly typed field, fails as a whole; insecure stays
  // false and service_name empty when absent.
  auto body = decodeObject(req.body());
  if (!body || !readString(*body, "endpoint", endpoint) || !readBool(*body, "insecure", insecure) ||
      !readString(*body, "service_name", serviceName)) {
    return errorReply(req, http::status::bad_request, R"({"error":"invalid json"})");
  }
  if (endpoint.empty()) {
    return errorReply(req, http::status::bad_request, R"({"error":"endpoint is required"})");
  }
  std::function<void()> oldShutdown;
  {
    std::lock_guard lock(m_status.Mu);
    oldShutdown = m_status.OtelShutdown;
  }
  // May wait for the old exporter to flush: never under the status lock.
  auto configured =
      m_configureOtel ? m_configureOtel(oldShutdown, endpoint, insecure, serviceName)
                      : Result<std::function<void()>>(tl::unexpected(Error{"tracing unavailable"}));
  // With no configure function set, the request fails here with "tracing unavailable" and a 500
  // reply; the stored shutdown is left unchanged.
  if (!configured) {
    Json reply{{"error", configured.error().message}, {"ok", false}};
    return makeReply(req, http::status::internal_server_error, DumpJson(reply));
  }
  {
    std::lock_guard lock(m_status.Mu);
    // The new shutdown is stored only on success, so a failed set-up leaves the previous one in
    // place for the next call.
    m_status.OtelShutdown = *configured;
  }
  Json reply{
      {"endpoint", endpoint}, {"insecure", insecure}, {"ok", true}, {"service_name", serviceName}};
  return makeReply(req, http::status::ok, DumpJson(reply), kJson);
}

Response Handlers::fkey(const Request& req, const Query& query) {
  const std::string key = queryValue(query, "key");
  if (key.empty()) {
    return errorReply(req, http::status::bad_request, R"({"error":"key parameter required"})");
  }
  std::string action = key;
  // Three keys are handled here directly and the rest are forwarded to the loop; e.g. key=f3 is
  // delivered as is and reported with action "f3".
  if (key == "f10") {
    action = "stop";
    // A stop from F10 carries no message or conclusion, unlike /stop-broadcast, but is delivered
    // on a task like that route.
    m_startTask([this] { deliver(core::ControlStopMsg{}); });
  } else if (key == "f6") {
    action = "restart_claude";
    restartInBackground(true);
  } else {
    if (key == "f2") action = "spawn_pane";
    if (key == "f5") action = "close_pane";
    // F2 and F5 only get a readable action name; like any other key they are delivered
    // synchronously, so this reply waits for the loop.
    deliver(core::FKeyActionMsg{key});
  }
  Json body{{"action", action}, {"ok", true}};
  return makeReply(req, http::status::ok, DumpJson(body) + "\n", kJson);
}

Response Handlers::panes(const Request& req, const Query&) {
  std::string body;
  {
    std::lock_guard lock(m_status.Mu);
    body = panesJson(m_status.Panes);
  }
  return makeReply(req, http::status::ok, body, kJson);
}

Response Handlers::startStream(const Request& req, const Query&) {
  core::StartStreamRequestMsg msg;
  if (auto body = decodeObject(req.body())) {
    // Fields are read into a separate message, so a body failing part-way leaves msg at its
    // defaults rather than half filled.
    core::StartStreamRequestMsg decoded;
    if (readBool(*body, "promptSharing", decoded.PromptSharing) &&
        readBool(*body, "shareProjectInfo", decoded.ShareProjectInfo) &&
        readString(*body, "claudeResumeId", decoded.ClaudeResumeID)) {
      msg = decoded;
    }
  }
  // Delivered synchronously, so the reply waits until the loop takes it; a missing, invalid or
  // mistyped body still delivers a request with default options.
  deliver(msg);
  return makeReply(req, http::status::ok, R"({"ok":true})", kJson);
}

std::string Handlers::InitEvent() {
  OrderedJson event;
  std::lock_guard lock(m_status.Mu);
  // Keys in ascending order; the panes keep their own member order.
  event["broadcastId"] = m_status.BroadcastID;
  event["panes"] = panesValue(m_status.Panes);
  event["phase"] = m_status.Phase;
  event["sessionId"] = m_status.SessionID;
  event["type"] = "init";
  event["uptime"] = m_status.Uptime;
  event["viewers"] = m_status.Viewers;
  return DumpJson(event);
}

}  // namespace quorlane::control
