/*
 * Accepts loopback HTTP connections, records each non-internal request in the shared State, and
 * answers it from a scripted rule, the route handlers or a WebSocket upgrade. serve loops over
 * keep-alive requests on one stream; an upgraded request hands the stream to serveWebSocket, which
 * registers the connection in m_state.connections (the inspection record) and in m_live (the live
 * peer and its kind), then feeds each message to onFrame until a read fails and onClosed removes
 * it. Binary broadcast frames fan out to viewer pages of the same broadcast, chat text goes to
 * other chat connections of the same session, and viewer changes push a count to every chat
 * connection. Listen must succeed before Start spawns the accept loop.
 */
#include "service/server.hpp"
#include "service/util.hpp"

#include "common/loopback_server.hpp"

#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>

namespace quorlane::tools::service {

namespace {

// Largest request body ReadRequest accepts, 256 MiB.
constexpr std::size_t kBodyLimit = 256 * 1024 * 1024;
// Exact paths that, with /live/<id>/ws, are the only ones accepted for a WebSocket upgrade and
// that pick the connection's kind.
constexpr const char* kBroadcastPath = "/api/lives/broadcast/ws";
constexpr const char* kChatPath = "/api/lives/chat/ws";

// A '%' counts as an escape only when two hex digits follow inside the text, otherwise it is kept
// as is; for example "a%20b+c" becomes "a b c" and "50%" stays "50%".
std::string urlDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Pairs are split on '&' and empty pairs skipped; a key without '=' maps to "", and a repeated key
// keeps its last value, so "a=1&a=2&b" gives {"a":"2","b":""}. Values are always strings.
Json parseQuery(std::string_view query) {
  Json out = Json::object();
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = urlDecode(pair.substr(0, eq));
      out[key] = eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1));
    }
    // When no '&' was left, end is the size, so start passes it and the loop ends.
    start = end + 1;
  }
  return out;
}

// The target as it may be printed: a token in the query is never shown.
std::string printable(const std::string& target) {
  // Only the first "token=" is masked, up to the next '&': "/x?token=abc&y=1" prints as
  // "/x?token=***&y=1".
  auto at = target.find("token=");
  if (at == std::string::npos) return target;
  auto end = target.find('&', at);
  return target.substr(0, at) + "token=***" + (end == std::string::npos ? "" : target.substr(end));
}

}  // namespace

bool Server::Listen(int port) {
  // A port of 0 back from ListenLoopback is taken as failure; with port 0 asked for, m_port holds
  // the port actually bound.
  m_port = ListenLoopback(m_acceptor, port, "quorlane-service");
  if (m_port == 0) return false;
  log(fmt::format("quorlane-service listening on 127.0.0.1:{}", m_port));
  log(fmt::format("  use it with: ORVANTA_SERVER=127.0.0.1:{}", m_port));
  return true;
}

void Server::Start() {
  // Each accepted stream runs serve in its own coroutine; the lambda captures this, so the Server
  // must outlive the io_context's run.
  asio::co_spawn(
      m_io,
      AcceptLoop(m_acceptor,
                 [this](beast::tcp_stream stream) { return serve(std::move(stream)); }),
      asio::detached);
}

void Server::log(const std::string& line) const {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Server::hostFor(const HttpRequest& request) const {
  std::string host(request[http::field::host]);
  // Without a Host header the listening address stands in.
  return host.empty() ? fmt::format("127.0.0.1:{}", m_port) : host;
}

asio::awaitable<void> Server::serve(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    // A failed read or 120 seconds without a request ends the connection with no reply.
    auto read = co_await ReadRequest(stream, buffer, kBodyLimit, std::chrono::seconds(120));
    if (!read) co_return;
    HttpRequest request = std::move(*read);
    beast::error_code ec;
    std::string target(request.target());
    auto qmark = target.find('?');

    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = target;
    // With no '?' the whole target is the path and the query is empty.
    record.path = target.substr(0, qmark);
    record.query = parseQuery(qmark == std::string::npos ? "" : target.substr(qmark + 1));
    record.time = NowSeconds();
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Header names are stored lower-cased; a repeated header keeps its last value.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      record.headers[name] = std::string(field.value());
    }
    record.body = request.body();
    // Internal paths skip scripted rules and are never appended to requests, so inspecting or
    // scripting leaves the log it reads unchanged and uses no sequence number.
    bool internal = HasPrefix(record.path, "/_inspect/") || HasPrefix(record.path, "/_script/") ||
                    record.path == "/_health";

    std::optional<ReplyRule> rule;
    // Taking a rule consumes one of its uses even when its status is 0.
    if (!internal) rule = m_state.TakeRule(record.method, record.path, record.query);
    if (rule && rule->delayMs > 0) {
      // The delay holds for any matched rule, including one that then lets the request be handled
      // as usual; a timer error is ignored.
      asio::steady_timer timer(m_io, std::chrono::milliseconds(rule->delayMs));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    Reply reply;
    bool upgrade = websocket::is_upgrade(request) && !internal;
    // A rule with a status wins over both routing and the upgrade, so an upgrade request then gets
    // a plain HTTP reply.
    if (rule && rule->status != 0) {
      reply = Reply{rule->status, rule->body.value_or(""), rule->contentType};
      upgrade = false;
    } else if (upgrade) {
      // Accepted upgrade paths are the broadcast path, the chat path, or /live/<id>/ws; any other
      // upgrade gets NotFound over HTTP.
      bool known = record.path == kBroadcastPath || record.path == kChatPath ||
                   (HasPrefix(record.path, "/live/") && HasSuffix(record.path, "/ws"));
      if (!known) {
        reply = NotFound();
        upgrade = false;
      }
    } else {
      // route gets the record mutably, before it is stored.
      reply = route(request, record);
    }

    if (!internal) {
      record.seq = m_state.nextSeq();
      // An upgraded request is logged as 101 with an empty reply body, since the reply is the
      // handshake.
      record.replyStatus = upgrade ? 101 : reply.status;
      record.replyBody = upgrade ? "" : reply.body;
      int seq = record.seq;
      m_state.requests.push_back(std::move(record));
      if (upgrade) {
        // Clears any expiry left on the stream by the request read, so the long-lived socket is
        // not cut off by it.
        stream.expires_never();
        // The stream is moved away, so this connection's HTTP loop must end here.
        co_await serveWebSocket(std::move(stream), std::move(request), seq);
        co_return;
      }
    }

    http::response<http::string_body> response(static_cast<http::status>(reply.status),
                                               request.version());
    response.set(http::field::content_type, reply.contentType);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(reply.body);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    // The connection ends on a write error or when the client did not ask for keep-alive.
    if (ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> Server::serveWebSocket(beast::tcp_stream stream, HttpRequest request,
                                             int request_seq) {
  // Finds the request record stored just before the upgrade by its sequence number.
  const RecordedRequest* upgrade_record = nullptr;
  for (const auto& r : m_state.requests) {
    if (r.seq == request_seq) upgrade_record = &r;
  }
  // Connection ids start at 1 and are counted apart from request sequence numbers.
  int id = ++m_nextConn;
  WsRecord record;
  record.id = id;
  record.path = upgrade_record->path;
  record.target = upgrade_record->target;
  record.query = upgrade_record->query;
  record.headers = upgrade_record->headers;
  record.opened = NowSeconds();

  Live live;
  live.peer = std::make_shared<WsPeer>(std::move(stream));
  live.kind = record.path == kBroadcastPath ? "broadcast"
              : record.path == kChatPath    ? "chat"
                                            : "viewer";
  live.sessionId = JsonStr(record.query, "sessionId");
  live.broadcastId = JsonStr(record.query, "broadcastId");
  if (live.kind == "viewer") {
    // Viewer paths are /live/<id>/ws: dropping the six characters of "/live/" and the last three
    // gives the id, e.g. "/live/abc/ws" becomes "abc".
    std::string rest = record.path.substr(6);
    live.broadcastId = rest.substr(0, rest.size() - 3);
  }
  auto peer = live.peer;
  auto& ws = peer->ws();
  // No idle limit: the program's chat client only reads, and never answers pings.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                websocket::stream_base::none(), false});
  // Control frames are recorded only once the connection is in connections, which happens after
  // the handshake, so frames seen before that are not kept.
  ws.control_callback([this, id](websocket::frame_type kind, beast::string_view payload) {
    auto it = m_state.connections.find(id);
    if (it == m_state.connections.end()) return;
    const char* name = kind == websocket::frame_type::ping   ? "ping"
                       : kind == websocket::frame_type::pong ? "pong"
                                                             : "close";
    it->second.frames.push_back({"in", name, std::string(payload), NowSeconds()});
  });
  beast::error_code ec;
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  // A failed handshake leaves no entry in connections or m_live.
  if (ec) co_return;
  m_state.connections[id] = std::move(record);
  m_live[id] = live;
  log(fmt::format("ws open #{} {}", id, printable(m_state.connections[id].target)));

  // A new chat or viewer connection sends the count to all chat connections; a viewer also gets
  // the last snapshot of each broadcast with its broadcast id.
  if (live.kind == "chat" || live.kind == "viewer") sendViewerCounts();
  if (live.kind == "viewer") {
    for (const auto& [sid, b] : m_state.broadcasts) {
      if (b.broadcastId == live.broadcastId && !b.lastSnapshot.empty()) {
        send(id, true, b.lastSnapshot);
      }
    }
  }

  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    onFrame(id, ws.got_text(), beast::buffers_to_string(buffer.data()));
    // Emptying the buffer keeps each message apart from the next one read.
    buffer.consume(buffer.size());
  }
  // The read's error tells onClosed whether the client closed or the network failed.
  onClosed(id, ec);
}

void Server::onFrame(int id, bool text, const std::string& data) {
  auto& record = m_state.connections[id];
  record.frames.push_back({"in", text ? "text" : "binary", data, NowSeconds()});
  Live& live = m_live[id];
  if (live.kind == "broadcast") {
    if (!text) {
      // Terminal output goes on to the viewer pages of this broadcast.
      std::string bid = live.broadcastId.empty() ? live.sessionId : live.broadcastId;
      // Only binary frames whose first byte is '0' are forwarded, with that byte removed; others
      // are dropped after being recorded.
      if (!data.empty() && data[0] == '0') {
        for (auto& [other, v] : m_live) {
          if (v.kind == "viewer" && v.broadcastId == bid) send(other, false, data.substr(1));
        }
      }
      return;
    }
    // Parsing without exceptions: invalid JSON is not an object, so it goes to the verbose log,
    // which shows at most 200 bytes.
    auto value = Json::parse(data, nullptr, false);
    if (value.is_object() && JsonStr(value, "type") == "metadata") {
      log(fmt::format("ws #{} metadata {}", id, JsonStr(value, "subtype")));
    } else if (m_verbose) {
      log(fmt::format("ws #{} text {}", id, data.substr(0, 200)));
    }
    return;
  }
  if (live.kind == "chat" && text) {
    auto value = Json::parse(data, nullptr, false);
    if (!value.is_object()) return;
    std::string type = JsonStr(value, "type");
    if (type == "join") {
      // The joined session id replaces the one from the query and decides which chat connections
      // get this one's lines.
      live.sessionId = JsonStr(value, "sessionId");
      log(fmt::format("chat #{} join {} session={}", id, JsonStr(value, "username"),
                      live.sessionId));
      sendViewerCounts();
      return;
    }
    // Anything else is a chat line for the others in the same session.
    for (auto& [other, v] : m_live) {
      // The sender gets no echo; a text frame that is not a JSON object was already dropped above.
      if (other != id && v.kind == "chat" && v.sessionId == live.sessionId) send(other, true, data);
    }
  }
}

void Server::onClosed(int id, const beast::error_code& ec) {
  auto it = m_state.connections.find(id);
  if (it != m_state.connections.end()) {
    auto& record = it->second;
    record.open = false;
    auto& ws = m_live[id].peer->ws();
    // A clean close records the peer's close code unless one was already set; closedBy is filled
    // only when still empty.
    if (ec == websocket::error::closed) {
      if (record.closedBy.empty()) record.closedBy = "client";
      if (record.closeCode == 0) record.closeCode = ws.reason().code;
    } else if (record.closedBy.empty()) {
      record.closedBy = "network";
    }
    log(fmt::format("ws close #{} {} ({})", id, record.path, record.closedBy));
  }
  // The kind is read before the entry is erased; only a viewer leaving resends the count.
  std::string kind = m_live[id].kind;
  m_live.erase(id);
  if (kind == "viewer") sendViewerCounts();
}

void Server::send(int id, bool text, std::string data) {
  auto it = m_live.find(id);
  // Unknown or closing peers are skipped without recording; otherwise the frame is recorded as
  // "out" before it is handed to the peer.
  if (it == m_live.end() || it->second.peer->closing()) return;
  m_state.connections[id].frames.push_back({"out", text ? "text" : "binary", data, NowSeconds()});
  if (text) {
    it->second.peer->SendText(std::move(data));
  } else {
    it->second.peer->SendBinary(std::move(data));
  }
}

int Server::viewerCount() const {
  // A scripted count overrides the number of open viewer connections.
  if (m_state.viewers) return *m_state.viewers;
  int count = 0;
  for (const auto& [id, live] : m_live) count += live.kind == "viewer";
  return count;
}

void Server::sendViewerCounts() {
  // Sent as {"type":"viewers","count":N} to every chat connection.
  std::string record = DumpJson(Json{{"type", "viewers"}, {"count", viewerCount()}});
  for (const auto& [id, live] : m_live) {
    if (live.kind == "chat") send(id, true, record);
  }
}

// Only connections in m_live, that is open ones, can match; id and path compare as JSON, every
// query member given must be present and equal, and an empty selector matches all.
std::vector<int> Server::select(const Json& selector) const {
  std::vector<int> ids;
  for (const auto& [id, live] : m_live) {
    const auto& record = m_state.connections.at(id);
    if (selector.contains("id") && selector["id"] != id) continue;
    if (selector.contains("path") && selector["path"] != record.path) continue;
    bool match = true;
    if (selector.contains("query") && selector["query"].is_object()) {
      for (auto& [key, value] : selector["query"].items()) {
        if (!record.query.contains(key) || record.query[key] != value) match = false;
      }
    }
    if (match) ids.push_back(id);
  }
  return ids;
}

}  // namespace quorlane::tools::service
