#pragma once
// The local web service's network side: HTTP routes of the broadcast API, the broadcast and
// chat WebSockets, a minimal viewer page, and the /_inspect and /_script APIs for tests.

#include <map>
#include <memory>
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
  Server(asio::io_context& io, bool verbose) : m_io(io), m_acceptor(io), m_verbose(verbose) {}

  // Binds 127.0.0.1:port (0: a free one) and prints "... listening on 127.0.0.1:PORT".
  bool Listen(int port);
  void Start();

 private:
  struct Live {
    std::shared_ptr<WsPeer> peer;
    std::string kind;       // "broadcast", "chat" or "viewer"
    std::string sessionId;  // chat: from the join record; others: from the query
    std::string broadcastId;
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

  // Open connections matching a selector {"id", "path", "query": {...}}.
  std::vector<int> select(const Json& selector) const;
  void send(int id, bool text, std::string data);
  void sendViewerCounts();
  int viewerCount() const;
  std::string hostFor(const HttpRequest& request) const;
  void log(const std::string& line) const;

  asio::io_context& m_io;
  asio::ip::tcp::acceptor m_acceptor;
  bool m_verbose;
  int m_port = 0;
  State m_state;
  std::map<int, Live> m_live;
  int m_nextConn = 0;
};

}  // namespace quorlane::tools::service
