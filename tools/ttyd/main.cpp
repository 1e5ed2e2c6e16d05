// ttyd stand-in: serves a command over WebSocket like ttyd 1.7 does, for tests and the local
// demo. Usage: ttyd [-p PORT] [-i ADDRESS] [-W] [-t key=value]... COMMAND [ARGS...]
// Port 0 picks a free port; the chosen one is printed on standard error as
// "ttyd: listening on ADDRESS:PORT".

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "ttyd/tty_session.hpp"

namespace quorlane::tools::ttyd {
namespace {

namespace http = beast::http;
using tcp = asio::ip::tcp;

// Settings read from the command line; server carries the options each TtySession gets for the
// command it starts.
struct Config {
  std::string address = "0.0.0.0";  // like ttyd: every interface unless -i is given
  int port = 7681;
  ServerOptions server;
};

void usage() {
  std::fputs("usage: ttyd [-p PORT] [-i ADDRESS] [-W] [-t key=value]... COMMAND [ARGS...]\n",
             stderr);
}

// Returns false (after a message) when the command line cannot be used.
bool parseArgs(int argc, char** argv, Config& config) {
  // Collects each -t key=value into one JSON object, stored as text in config.server.preferences
  // once parsing ends.
  nlohmann::json preferences = nlohmann::json::object();
  int i = 1;
  // Shares i with the loop: returns the next argument and advances past it, or prints a message
  // and returns null when the option is the last argument.
  auto value = [&](const char* name) -> const char* {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "ttyd: option %s needs a value\n", name);
      return nullptr;
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // The first argument that is empty or lacks a leading '-' ends the options; it and everything
    // after form the command, so in "ttyd -p 0 bash -l" the "-l" goes to bash.
    if (arg.empty() || arg[0] != '-') break;
    // An explicit "--" ends the options, so the command itself may begin with '-'.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-p" || arg == "--port") {
      const char* v = value("--port");
      if (!v) return false;
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      // Rejects an empty value, trailing characters ("80x" leaves end at 'x') and anything outside
      // 0..65535; 0 is accepted and means any free port.
      if (*v == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "ttyd: invalid port: %s\n", v);
        return false;
      }
      config.port = static_cast<int>(port);
    } else if (arg == "-i" || arg == "--interface") {
      const char* v = value("--interface");
      if (!v) return false;
      config.address = v;
    } else if (arg == "-W" || arg == "--writable") {
      config.server.writable = true;
    } else if (arg == "-t" || arg == "--client-option") {
      const char* v = value("--client-option");
      if (!v) return false;
      std::string option = v;
      auto eq = option.find('=');
      // A -t value without '=' is skipped without a message.
      if (eq == std::string::npos) continue;
      // The value is kept as JSON when it parses and as a string otherwise: "fontSize=16" stores
      // the number 16, "theme=dark" the string "dark"; a repeated key keeps the last value.
      auto parsed = nlohmann::json::parse(option.substr(eq + 1), nullptr, false);
      preferences[option.substr(0, eq)] =
          parsed.is_discarded() ? nlohmann::json(option.substr(eq + 1)) : parsed;
    } else {
      std::fprintf(stderr, "ttyd: unknown option: %s\n", arg.c_str());
      return false;
    }
  }
  // Everything left, including arguments after "--", is the command and its arguments.
  for (; i < argc; ++i) config.server.command.emplace_back(argv[i]);
  if (config.server.command.empty()) {
    std::fputs("ttyd: missing start command\n", stderr);
    return false;
  }
  // The buffer starts zeroed and gethostname gets one byte less than its size, so a truncated name
  // stays null-terminated.
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  std::string title;
  // Joins the command words with single spaces and appends the host in parentheses, e.g. "bash -l
  // (HOST)".
  for (const auto& part : config.server.command) title += (title.empty() ? "" : " ") + part;
  config.server.title = title + " (" + host + ")";
  config.server.preferences = preferences.dump();
  return true;
}

// Owns the listening socket, the SIGCHLD and stop-signal sets, and the pid-to-session table; main
// calls Listen, then Start, then runs the io_context.
class Server {
 public:
  // The config is held by reference, so it must outlive the server, as it does in main.
  Server(asio::io_context& io, const Config& config)
      : m_io(io), m_config(config), m_acceptor(io), m_chld(io, SIGCHLD), m_stop(io) {}

  // Each setup step runs only if the previous one succeeded, so the single check after them
  // reports whichever step failed first.
  bool Listen() {
    beast::error_code ec;
    auto address = asio::ip::make_address(m_config.address, ec);
    if (ec) {
      std::fprintf(stderr, "ttyd: invalid interface address: %s\n", m_config.address.c_str());
      return false;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(m_config.port));
    m_acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind a port still held by connections in TIME_WAIT.
    if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "ttyd: cannot listen on %s:%d: %s\n", m_config.address.c_str(),
                   m_config.port, ec.message().c_str());
      return false;
    }
    ::fcntl(m_acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // The port is read back from the socket so that a request for port 0 prints the one actually
    // chosen; the flush makes the line visible at once to whoever reads stderr.
    std::fprintf(stderr, "ttyd: listening on %s:%d\n", m_config.address.c_str(),
                 m_acceptor.local_endpoint().port());
    std::fflush(stderr);
    return true;
  }

  // SIGTERM or SIGINT sends SIGHUP to every live session's child and stops the io_context without
  // waiting for those children to exit.
  void Start() {
    m_stop.add(SIGTERM);
    m_stop.add(SIGINT);
    m_stop.async_wait([this](const beast::error_code& ec, int) {
      if (ec) return;
      // Sessions already destroyed are skipped because the table holds only weak pointers.
      for (auto& [pid, weak] : m_children) {
        if (auto session = weak.lock()) session->HangUp();
      }
      m_io.stop();
    });
    waitChildren();
    asio::co_spawn(m_io, acceptLoop(), asio::detached);
  }

 private:
  // One SIGCHLD can stand for several exits, so waitpid is repeated with WNOHANG until no exited
  // child remains; the handler then re-arms itself.
  void waitChildren() {
    m_chld.async_wait([this](const beast::error_code& ec, int) {
      if (ec) return;
      int status = 0;
      pid_t pid;
      while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        auto it = m_children.find(pid);
        // Children not in the table are still reaped, and then ignored.
        if (it == m_children.end()) continue;
        auto session = it->second.lock();
        // The entry is erased before OnChildExit runs, so a pid reused later cannot reach this
        // session.
        m_children.erase(it);
        if (session) session->OnChildExit(status);
      }
      waitChildren();
    });
  }

  // Accept errors other than operation_aborted are skipped and accepting goes on;
  // operation_aborted ends the loop.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await m_acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      asio::co_spawn(m_io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  // Serves keep-alive HTTP requests on one connection; the buffer lives across requests so bytes
  // read past one request belong to the next, and each read must finish within 60 s.
  asio::awaitable<void> serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      stream.expires_after(std::chrono::seconds(60));
      co_await http::async_read(stream, buffer, request,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The query string is cut off, so "/ws?arg=x" matches as "/ws".
      std::string path(request.target().substr(0, request.target().find('?')));
      if (websocket::is_upgrade(request)) {
        if (path != "/ws") {
          co_await reply(stream, request, http::status::not_found, "text/plain", "Not Found\n");
          co_return;
        }
        // The HTTP deadline is cleared before the hand-off because the WebSocket applies its own
        // timeouts.
        stream.expires_never();
        co_await terminal(std::move(stream), std::move(request));
        co_return;
      }
      // The token is always empty.
      if (request.method() == http::verb::get && path == "/token") {
        co_await reply(stream, request, http::status::ok, "application/json;charset=utf-8",
                       R"({"token": ""})");
      } else if (request.method() == http::verb::get && path == "/") {
        co_await reply(stream, request, http::status::ok, "text/html",
                       "<!DOCTYPE html><title>ttyd</title><p>terminal at /ws</p>\n");
      } else {
        co_await reply(stream, request, http::status::not_found, "text/plain", "Not Found\n");
      }
      if (!request.keep_alive()) co_return;
    }
  }

  // Write errors are ignored; a broken connection makes the caller's next read fail, which ends
  // the connection.
  static asio::awaitable<void> reply(beast::tcp_stream& stream,
                                     const http::request<http::string_body>& request,
                                     http::status status, const char* type, std::string body) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, type);
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> terminal(beast::tcp_stream stream,
                                 http::request<http::string_body> request) {
    auto peer = std::make_shared<WsPeer>(std::move(stream));
    auto& ws = peer->ws();
    // Ping after 5 s of silence, hang up when 5 s more pass without an answer.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30), std::chrono::seconds(5),
                                             true};
    // The first value limits the handshake to 30 s.
    ws.set_option(timeouts);
    bool offered_tty = false;
    // token_list splits the comma-separated header, and "tty" is echoed back only when the client
    // offered it.
    for (auto part : beast::http::token_list(request[http::field::sec_websocket_protocol])) {
      if (part == "tty") offered_tty = true;
    }
    ws.set_option(websocket::stream_base::decorator([offered_tty](websocket::response_type& r) {
      if (offered_tty) r.set(http::field::sec_websocket_protocol, "tty");
    }));
    ws.binary(true);
    beast::error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The session registers its child in m_children; Run returns once the WebSocket stops
    // delivering messages.
    auto session = std::make_shared<TtySession>(peer, m_config.server, m_children);
    co_await session->Run();
  }

  asio::io_context& m_io;
  const Config& m_config;
  tcp::acceptor m_acceptor;
  asio::signal_set m_chld;
  asio::signal_set m_stop;
  // Maps child pids to weak session pointers; sessions add entries when they spawn, and the
  // SIGCHLD handler removes them.
  ChildTable m_children;
};

}  // namespace
}  // namespace quorlane::tools::ttyd

int main(int argc, char** argv) {
  using namespace quorlane::tools::ttyd;
  Config config;
  // parseArgs has already printed the specific reason; the usage line follows it.
  if (!parseArgs(argc, argv, config)) {
    usage();
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    quorlane::tools::asio::io_context io;
    Server server(io, config);
    if (!server.Listen()) return 1;
    server.Start();
    // Returns once a stop signal's handler calls stop.
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttyd: %s\n", e.what());
    return 1;
  }
  return 0;
}
