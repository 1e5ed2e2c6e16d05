/*
 * Serves the HTTP side on one io_context: each accepted connection runs serve, which reads
 * requests in a loop and writes back what route returns. route hands paths beginning with /_ to
 * control for scripting and inspection, unlogged. Every other request becomes one JSON record that
 * goes to standard output, the optional log file and the in-memory list read by
 * /_inspect/requests. messages adds the chosen rule and reply to that record before route finishes
 * it. m_seq, incremented once per logged request, supplies the request-id header and the message
 * id.
 */
#include "model/server.hpp"

#include <chrono>

#include "common/loopback_server.hpp"
#include "model/messages.hpp"

namespace quorlane::tools::model {
namespace {

// Request bodies up to 64 MiB are accepted.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

double nowSeconds() {
  using namespace std::chrono;
  // Milliseconds since the epoch as fractional seconds, so 1500 ms becomes 1.5.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

bool startsWith(const std::string& text, const char* prefix) {
  // rfind starting at position 0 can only match at the start, so this is a prefix test.
  return text.rfind(prefix, 0) == 0;
}

// The error body the real service sends, so a client shows its message.
HttpReply apiError(int status, const char* type, const std::string& message) {
  return {status,
          DumpJson(Json{{"type", "error"}, {"error", Json{{"type", type}, {"message", message}}}})};
}

HttpReply ok(const Json& value) {
  return {200, DumpJson(value)};
}

Json headersOf(const http::request<http::string_body>& request) {
  Json out = Json::object();
  for (const auto& field : request) {
    std::string name(field.name_string());
    // Names are lowercased, so the credential check below catches any spelling of the two headers.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Keys are stand-ins too, but a log is no place for any credential.
    out[name] = name == "x-api-key" || name == "authorization" ? std::string("<set>")
                                                               : std::string(field.value());
  }
  return out;
}

}  // namespace

bool Server::Listen(int port) {
  const int bound = ListenLoopback(m_acceptor, port, "quorlane-model");
  if (bound == 0) return false;
  std::printf("quorlane-model listening on 127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  return true;
}

void Server::Start() {
  asio::co_spawn(
      m_io,
      AcceptLoop(m_acceptor, [this](beast::tcp_stream stream) { return serve(std::move(stream)); }),
      asio::detached);
}

asio::awaitable<void> Server::serve(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    // A failed read ends this connection; the buffer is kept across keep-alive requests on the
    // same stream.
    auto read = co_await ReadRequest(stream, buffer, kBodyLimit, std::chrono::seconds(300));
    if (!read) co_return;
    auto& request = *read;
    HttpReply reply = route(request);
    http::response<http::string_body> response(static_cast<http::status>(reply.status),
                                               request.version());
    response.set(http::field::content_type, reply.contentType);
    // m_seq is read after route, so a logged request's header matches its seq in the record;
    // control requests repeat the last logged number.
    response.set("request-id", "req_quorlane_" + std::to_string(m_seq));
    // A streamed reply still goes out as one body string, marked no-cache as event streams are.
    if (reply.contentType == "text/event-stream")
      response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(reply.body);
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    // The loop ends on a write error or when the client did not ask for keep-alive.
    if (ec || !request.keep_alive()) co_return;
  }
}

HttpReply Server::route(const http::request<http::string_body>& request) {
  const std::string target(request.target());
  // The query string is dropped for routing but kept as target in the record.
  const std::string path = target.substr(0, target.find('?'));
  const std::string method(request.method_string());
  // Control requests return before a record is built, so they take no sequence number and never
  // appear in the log or in /_inspect/requests.
  if (startsWith(path, "/_")) return control(method, path, request.body());

  Json record{{"seq", ++m_seq}, {"time", nowSeconds()}, {"method", method},
              {"path", path},   {"target", target},     {"headers", headersOf(request)}};
  HttpReply reply;
  if (method == "POST" && path == "/v1/messages") {
    reply = messages(request, record);
  } else if (method == "POST" && path == "/v1/messages/count_tokens") {
    // The count is estimated from the raw body's byte length, not from the message text.
    reply = ok(Json{{"input_tokens", TokenEstimate(request.body().size())}});
  } else {
    reply = apiError(404, "not_found_error", "no such path in the model stand-in: " + path);
  }
  record["status"] = reply.status;
  // messages stores the parsed body only when it succeeds; in every other case the body is parsed
  // here and kept as the raw string when it is not JSON.
  if (!record.contains("body")) {
    auto body = ParseJson(request.body());
    record["body"] = body ? *body : Json(request.body());
  }
  std::printf("%s %s -> %d%s\n", method.c_str(), target.c_str(), reply.status,
              record.contains("rule") ? (" rule " + record["rule"].dump()).c_str() : "");
  std::fflush(stdout);
  if (m_log != nullptr) {
    std::fputs((DumpJson(record) + "\n").c_str(), m_log);
    std::fflush(m_log);
  }
  // Every logged request stays in memory until /_script/reset.
  m_requests.push_back(std::move(record));
  return reply;
}

HttpReply Server::messages(const http::request<http::string_body>& request, Json& record) {
  auto body = ParseJson(request.body());
  if (!body || !body->is_object()) {
    return apiError(400, "invalid_request_error", "body must be a JSON object");
  }
  const RequestView view = Summarize(*body);
  // A rule's use is consumed here, before its reply is expanded into blocks.
  Script::Choice choice = m_script.Take(view);
  // m_toolCounter spans all requests and is not touched by reset, so generated tool ids keep
  // counting up for the life of the server.
  auto blocks = ContentBlocks(choice.reply, m_toolCounter);
  if (!blocks) return apiError(500, "api_error", "scripted reply: " + blocks.error().message);

  const bool stream = JsonBool(*body, "stream");
  record["stream"] = stream;
  record["model"] = JsonStr(*body, "model");
  record["lastUser"] = view.lastUser;
  record["tools"] = view.tools;
  record["rule"] = choice.rule;
  record["reply"] = *blocks;
  record["body"] = std::move(*body);

  // The message id reuses the sequence number route just assigned, and input tokens are estimated
  // from the whole request body.
  MessageHead head{"msg_quorlane_" + std::to_string(m_seq), JsonStr(record, "model"),
                   TokenEstimate(request.body().size())};
  if (stream) return {200, MessageEvents(head, *blocks), "text/event-stream"};
  return {200, MessageJson(head, *blocks)};
}

HttpReply Server::control(const std::string& method, const std::string& path,
                          const std::string& text) {
  // Health answers any method; the two inspect paths need GET.
  if (path == "/_health") return ok(Json{{"ok", true}});
  if (method == "GET" && path == "/_inspect/requests") return ok(m_requests);
  if (method == "GET" && path == "/_inspect/rules") return ok(m_script.Rules());
  if (method != "POST") return apiError(405, "invalid_request_error", "use POST");
  // An empty body counts as an empty object, so a call like reset needs no body.
  auto body = ParseJson(text.empty() ? "{}" : text);
  if (!body) return apiError(400, "invalid_request_error", body.error().message);
  if (path == "/_script/reply") {
    auto added = m_script.Add(*body);
    if (!added) return apiError(400, "invalid_request_error", added.error().message);
    return ok(Json{{"ok", true}, {"rule", *added}});
  }
  if (path == "/_script/default") {
    // A missing reply passes null, which ContentBlocks refuses because it is not an object.
    auto set = m_script.SetDefault(body->value("reply", Json()));
    if (!set) return apiError(400, "invalid_request_error", set.error().message);
    return ok(Json{{"ok", true}});
  }
  if (path == "/_script/reset") {
    m_script.Reset();
    // Reset clears recorded requests but not m_seq, so later requests continue the numbering.
    m_requests = Json::array();
    return ok(Json{{"ok", true}});
  }
  return apiError(404, "not_found_error", "no such control path: " + path);
}

}  // namespace quorlane::tools::model
