#pragma once
// What every HTTP stand-in does the same way: listen on 127.0.0.1 only, accept connections
// on coroutines, read its port option, and run until SIGTERM or SIGINT.

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace quorlane::tools {

// Binds 127.0.0.1:port (0: a free one), not inherited by children. Returns the port bound,
// or 0 after printing "<tool>: cannot listen on ..." to standard error.
inline int ListenLoopback(boost::asio::ip::tcp::acceptor& acceptor, int port, const char* tool) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d: %s\n", tool, port,
                 ec.message().c_str());
    return 0;
  }
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  return acceptor.local_endpoint().port();
}

// Accepts until the acceptor is closed and serves each connection on a coroutine of its own;
// serve(beast::tcp_stream) returns asio::awaitable<void>.
template <typename Serve>
boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, Serve serve) {
  namespace asio = boost::asio;
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(acceptor.get_executor(), serve(boost::beast::tcp_stream(std::move(socket))),
                   asio::detached);
  }
}

// Reads the next request on a connection, of at most body_limit bytes, waiting at most idle
// for it; none when the connection ends or breaks.
inline boost::asio::awaitable<
    std::optional<boost::beast::http::request<boost::beast::http::string_body>>>
ReadRequest(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
            std::size_t body_limit, std::chrono::seconds idle) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  boost::system::error_code ec;
  stream.expires_after(idle);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

// A port number from the command line, 0 to 65535.
inline std::optional<int> ParsePort(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

// Runs the io_context on this thread until SIGTERM or SIGINT; an exception ends it with a
// message. Returns the process's exit status.
inline int RunUntilSignal(boost::asio::io_context& io, const char* tool) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    boost::asio::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool, e.what());
    return 1;
  }
  return 0;
}

}  // namespace quorlane::tools
