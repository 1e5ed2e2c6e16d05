/*
 * Runs a one-shot loopback HTTP server for the login redirect. Listen binds a system-chosen port
 * on 127.0.0.1. Serve stores the expected state and runs the accept loop on a background thread.
 * Each connection becomes a Session that reads one request, has Impl::handle answer it and closes.
 * handle passes the outcome through deliver into a mutex-guarded slot that Wait reads. Stop halts
 * the io_context, joins the thread and closes the acceptor.
 */
#include "auth/callback_server.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/format.hpp"

namespace quorlane::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kSuccessPage =
    "<html><body><h2>Login successful!</h2><p>You can close this tab.</p>"
    "<script>window.close()</script></body></html>";

// A browser that opens a connection and sends nothing is dropped after this long.
constexpr std::chrono::seconds kReadTimeout{30};

// -1 marks a character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XX" a byte; false on a broken escape.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow '%'; "%4" at the end fails the whole component, while "a%2Fb"
      // decodes to "a/b".
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view key) {
  // A pair without '=' is a name with an empty value, and the first matching pair wins, so
  // "code=a&code=b" gives "a".
  for (const std::string& pair : Split(query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name;
    std::string value;
    // Pairs with broken escapes are skipped, as if they were absent.
    if (!queryUnescape(std::string_view(pair).substr(0, eq), name)) continue;
    if (eq != std::string::npos && !queryUnescape(std::string_view(pair).substr(eq + 1), value))
      continue;
    if (name == key) return value;
  }
  return {};
}

struct CallbackServer::Impl {
  // A concurrency hint of one, matching the single thread that runs the context.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string state;
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the first deliver, then fixed; mu guards it between the serving thread and Wait.
  std::optional<Result<std::string>> result;
  std::jthread thread;

  void deliver(Result<std::string> value) {
    std::lock_guard lock(mu);
    // Only the first outcome counts; later requests still get a response but change nothing.
    if (result) return;
    result = std::move(value);
    cv.notify_all();
  }

  void accept();

  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query =
        q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    http::response<http::string_body> res{http::status::ok, req.version()};
    // Each response closes its connection, as a Session serves only one request.
    res.keep_alive(false);
    auto plain = [&](http::status status, std::string body) {
      res.result(status);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = std::move(body);
    };
    if (path != "/callback") {
      plain(http::status::not_found, "404 page not found\n");
    } else if (QueryValue(query, "state") != state) {
      plain(http::status::bad_request, "Invalid state parameter\n");
      deliver(Fail("state mismatch"));
    } else if (std::string code = QueryValue(query, "code"); !code.empty()) {
      res.set(http::field::content_type, "text/html");
      res.body() = kSuccessPage;
      deliver(std::move(code));
    } else {
      std::string reason = QueryValue(query, "error_description");
      if (reason.empty()) reason = QueryValue(query, "error");
      plain(http::status::bad_request, "Login failed\n");
      deliver(Fail("login failed: " + reason));
    }
    // Sets Content-Length from the body.
    res.prepare_payload();
    return res;
  }
};

namespace {

// One connection: read one request, answer it, close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, CallbackServer::Impl& server)
      : m_stream(std::move(socket)), m_server(server) {}

  void Start() {
    // The deadline covers the read; a client that sends no full request within kReadTimeout gets
    // its read failed and its connection closed.
    m_stream.expires_after(kReadTimeout);
    // The captured shared pointer keeps the Session alive while an operation is pending; nothing
    // else owns it.
    http::async_read(
        m_stream, m_buffer, m_request,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return close();
    // The response is kept as a member because async_write needs it to live until the write ends.
    m_response = m_server.handle(m_request);
    // Write errors are ignored; the socket closes either way.
    http::async_write(m_stream, m_response,
                      [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  http::response<http::string_body> m_response;
  CallbackServer::Impl& m_server;
};

}  // namespace

void CallbackServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // A cancelled accept or a closed acceptor ends the loop without rearming; other accept errors
    // are skipped and accepting goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Accepted sockets get close-on-exec for the same reason as the listener.
      setCloseOnExec(socket.native_handle());
      std::make_shared<Session>(std::move(socket), *this)->Start();
    }
    accept();
  });
}

CallbackServer::CallbackServer() : m_impl(std::make_unique<Impl>()) {}

// Stopping first joins the thread before Impl is destroyed.
CallbackServer::~CallbackServer() {
  Stop();
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::Listen() {
  std::unique_ptr<CallbackServer> server(new CallbackServer());
  auto& acceptor = server->m_impl->acceptor;
  beast::error_code ec;
  // Port 0 lets the system pick a free port, which Port reads back.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  // Child processes (the browser opener, and the browser it may start) must not inherit the
  // listener: it would keep the port open long after the login ended.
  if (!ec) setCloseOnExec(acceptor.native_handle());
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A failed step leaves ec set and the later steps are skipped; the server returned unused is
  // destroyed here.
  if (ec) return Fail("listen tcp 127.0.0.1:0: " + ec.message());
  return server;
}

int CallbackServer::Port() const {
  return m_impl->acceptor.local_endpoint().port();
}

void CallbackServer::Serve(std::string expected_state) {
  m_impl->state = std::move(expected_state);
  // The accept is queued before run starts, because run returns at once when it has no work.
  m_impl->accept();
  // The thread holds a raw Impl pointer; m_impl owns it, and Stop joins the thread before it goes.
  m_impl->thread = std::jthread([impl = m_impl.get()] { impl->ioc.run(); });
}

std::optional<Result<std::string>> CallbackServer::Wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_impl->mu);
  // The predicate covers spurious wakeups and returns at once if a result is already set. A copy
  // is returned, so later calls see the same result.
  m_impl->cv.wait_for(lock, wait, [&] { return m_impl->result.has_value(); });
  return m_impl->result;
}

void CallbackServer::Stop() {
  if (!m_impl) return;
  // Once the serving thread has ended nothing else touches the acceptor.
  m_impl->ioc.stop();
  // A second Stop, as from the destructor, finds the thread no longer joinable, and closing a
  // closed acceptor only sets ignored.
  if (m_impl->thread.joinable()) m_impl->thread.join();
  beast::error_code ignored;
  m_impl->acceptor.close(ignored);
}

}  // namespace quorlane::auth
