#pragma once
// The local web service's network side: HTTP routes of the broadcast API, the broadcast and
// chat WebSockets, the viewer page and its WebSocket, and the /_inspect and /_script APIs for
// tests.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "common/ws_peer.hpp"
#include "service/state.hpp"

namespace quorlane::tools::service {

namespace http = beast::http;
using HttpRequest = http::request<http::string_body>;

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Server {
 public:
  // assets: the node_modules directory the viewer page's terminal renderer is served from.
  Server(asio::io_context& io, bool verbose, std::string assets = {})
      : m_io(io), m_acceptor(io), m_verbose(verbose), m_assets(std::move(assets)) {}

  // Binds 127.0.0.1:port (0: a free one) and prints "... listening on 127.0.0.1:PORT".
  bool Listen(int port);
  void Start();
  // The PIN every start event gets (and /_script/reset keeps), instead of a random one.
  void SetStartPin(const std::string& pin) { m_state.startPin = m_fixedPin = pin; }

 private:
  struct Live {
    std::shared_ptr<WsPeer> peer;
    std::string kind;       // "broadcast", "chat" or "viewer"
    std::string sessionId;  // chat: from the join record; others: from the query
    std::string broadcastId;
    std::string paneId;  // broadcast: the pane it carries; viewer: the pane asked for
    int columns = 0;     // broadcast: the pane size last reported, 0 before any
    int rows = 0;
  };

  asio::awaitable<void> serve(beast::tcp_stream stream);
  asio::awaitable<void> serveWebSocket(beast::tcp_stream stream, HttpRequest request,
                                       int request_seq);
  void onFrame(int id, bool text, const std::string& data);
  void onClosed(int id, const beast::error_code& ec);

  Reply route(const HttpRequest& request, RecordedRequest& record);
  Reply inspect(const std::string& path, const Json& query);
  Reply script(const std::string& path, const Json& body);
  Reply sessionEvent(const RecordedRequest& record);
  Reply viewerPage(const std::string& broadcast_id) const;
  Reply viewerAsset(const std::string& name) const;

  // The viewers' side (viewers.cpp).
  std::string sessionOf(const std::string& broadcast_id) const;
  std::vector<int> viewersOf(const std::string& session_id) const;
  int paneConnection(const std::string& session_id, const std::string& pane) const;
  std::string liveState(const std::string& session_id) const;
  void toViewers(const std::string& session_id, const Json& message);
  void onViewerOpen(int id);
  void onViewerFrame(int id, const std::string& data);
  void onViewerClosed(const std::string& session_id);
  void onBroadcastOutput(int id, const std::string& data);
  void onBroadcastText(int id, const std::string& data);
  void onBroadcastChange(const std::string& session_id);
  void publishMetadata(const std::string& session_id, Json record);
  void publishChat(const std::string& session_id, const Json& line, int from);
  void viewerAnswer(int id, const Json& message);
  void viewerVote(int id, const Json& message);
  void viewerKeys(int id, const std::string& data, const Json& message);
  std::optional<bool> pinAccepted(const std::string& session_id, const Json& message) const;
  void settleVote(const std::string& session_id, const std::string& tool_use_id);
  std::optional<Json> takeViewerAnswer(const std::string& session_id);

  // Open connections matching a selector {"id", "path", "query": {...}}.
  std::vector<int> select(const Json& selector) const;
  void send(int id, bool text, std::string data);
  void sendViewerCounts();
  int viewerCount(const std::string& session_id) const;
  std::string hostFor(const HttpRequest& request) const;
  void log(const std::string& line) const;

  asio::io_context& m_io;
  asio::ip::tcp::acceptor m_acceptor;
  bool m_verbose;
  int m_port = 0;
  State m_state;
  std::map<int, Live> m_live;
  int m_nextConn = 0;
  std::string m_assets;
  std::optional<std::string> m_fixedPin;
};

}  // namespace quorlane::tools::service
