#pragma once
// The model stand-in's HTTP side: POST /v1/messages (streamed or plain) and
// /v1/messages/count_tokens, every request logged as one JSON line; /_script/* and
// /_inspect/* for tests. Everything runs on one io_context thread.

#include <cstdio>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "model/script.hpp"

namespace quorlane::tools::model {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Server {
 public:
  // log: the file that gets one JSON line per request (nullptr: none).
  Server(asio::io_context& io, std::FILE* log) : m_io(io), m_acceptor(io), m_log(log) {}

  // Binds 127.0.0.1:port (0: a free one) and prints "quorlane-model listening on ...".
  bool Listen(int port);
  void Start();

 private:
  asio::awaitable<void> serve(beast::tcp_stream stream);
  HttpReply route(const http::request<http::string_body>& request);
  HttpReply messages(const http::request<http::string_body>& request, Json& record);
  HttpReply control(const std::string& method, const std::string& path, const std::string& body);

  asio::io_context& m_io;
  asio::ip::tcp::acceptor m_acceptor;
  std::FILE* m_log;
  Script m_script;
  Json m_requests = Json::array();
  int m_seq = 0;
  int m_toolCounter = 0;
};

}  // namespace quorlane::tools::model
