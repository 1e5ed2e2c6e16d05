#include "websocket/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/tls.hpp"

namespace quorlane::websocket {
namespace {

// "connection refused": system error texts in the lower case of our other messages.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Owns a connected socket. Close shuts it down (waking a blocked reader) but keeps the
// descriptor until destruction, so no other file can take its number while a task still
// uses it.
class Socket {
 public:
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() { ::close(m_fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }
  void Shutdown() {
    if (!m_closed.exchange(true)) ::shutdown(m_fd, SHUT_RDWR);
  }
  bool closed() const { return m_closed.load(); }

 private:
  int m_fd;
  std::atomic<bool> m_closed{false};
};

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(int fd) : m_sock(fd) {}

  Result<size_t> Read(char* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(m_sock.fd(), data, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (m_sock.closed()) return Fail("use of closed network connection");
      return Fail("read: " + errnoText(errno));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a process-ending SIGPIPE.
      const ssize_t n = ::send(m_sock.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (m_sock.closed()) return Fail("use of closed network connection");
        return Fail("write: " + errnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  void Close() override { m_sock.Shutdown(); }

 private:
  Socket m_sock;
};

// Keeps SIGPIPE from ending the process while OpenSSL writes to a socket whose peer has
// gone: the signal is blocked for this thread during the write and a pending one consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &m_old);
  }
  ~SigpipeGuard() {
    if (!m_was_pending) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

 private:
  sigset_t m_old{};
  bool m_was_pending = false;
};

// TLS over a non-blocking socket. OpenSSL objects are not safe for a read in one task and
// a write in another, so every SSL call runs under m_ssl_mu, and tasks wait for the socket
// with poll outside the lock.
class TlsStream : public ByteStream {
 public:
  TlsStream(int fd, SSL_CTX* ctx, SSL* ssl) : m_sock(fd), m_ctx(ctx), m_ssl(ssl) {}
  ~TlsStream() override {
    SSL_free(m_ssl);
    SSL_CTX_free(m_ctx);
  }

  Result<size_t> Read(char* data, size_t size) override {
    for (;;) {
      int err = 0;
      size_t got = 0;
      {
        std::lock_guard lock(m_ssl_mu);
        if (m_sock.closed()) return Fail("use of closed network connection");
        ERR_clear_error();
        if (SSL_read_ex(m_ssl, data, size, &got) == 1) return got;
        err = SSL_get_error(m_ssl, 0);
        if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          if (m_sock.closed()) return Fail("use of closed network connection");
          if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
          return Fail("tls read: " + tls::ErrorText());
        }
      }
      // A writer may have pulled records into OpenSSL's buffer meanwhile; the short poll
      // bounds the wait in that rare case.
      pollfd p{m_sock.fd(), static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 200);
    }
  }

  Status Write(std::string_view data) override {
    SigpipeGuard guard;
    std::lock_guard lock(m_ssl_mu);
    while (!data.empty()) {
      if (m_sock.closed()) return Fail("use of closed network connection");
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(m_ssl, data.data(), data.size(), &written) == 1) {
        data.remove_prefix(written);
        continue;
      }
      const int err = SSL_get_error(m_ssl, 0);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        pollfd p{m_sock.fd(), static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 200);
        continue;
      }
      if (m_sock.closed()) return Fail("use of closed network connection");
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail("write: " + errnoText(errno ? errno : EPIPE));
      }
      return Fail("tls write: " + tls::ErrorText());
    }
    return Ok();
  }

  void Close() override { m_sock.Shutdown(); }

 private:
  Socket m_sock;
  SSL_CTX* m_ctx;
  SSL* m_ssl;
  std::mutex m_ssl_mu;
};

Result<int> dialSocket(const std::string& address) {
  std::string host, port;
  SplitHostPort(address, host, port);
  const std::string context = "dial tcp " + address;
  if (port.empty()) return Fail(context + ": missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail(context + ": lookup " + host + ": " + ::gai_strerror(rc));
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errnoText(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) break;
    last = "connect: " + errnoText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Fail(context + ": " + last);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

void SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string_view::npos) {
      host = address.substr(1, close - 1);
      if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
      return;
    }
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) {
    host = address;  // no port, or a bare IPv6 address
    return;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
}

std::unique_ptr<ByteStream> AdoptTCP(int fd) {
  return std::make_unique<TcpStream>(fd);
}

Result<std::unique_ptr<ByteStream>> DialTCP(const std::string& address) {
  auto fd = dialSocket(address);
  if (!fd) return tl::unexpected(fd.error());
  return std::make_unique<TcpStream>(*fd);
}

Result<std::unique_ptr<ByteStream>> DialTLS(const std::string& address,
                                            const std::string& server_name) {
  auto fd = dialSocket(address);
  if (!fd) return tl::unexpected(fd.error());
  auto fail = [&](const std::string& what, SSL_CTX* ctx,
                  SSL* ssl) -> Result<std::unique_ptr<ByteStream>> {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ::close(*fd);
    return Fail(what);
  };
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail("tls: " + tls::ErrorText(), nullptr, nullptr);
  if (auto configured = tls::ConfigureClient(ctx); !configured) {
    return fail(configured.error().message, ctx, nullptr);
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail("tls: " + tls::ErrorText(), ctx, nullptr);
  tls::ExpectPeer(ssl, server_name);
  SSL_set_fd(ssl, *fd);
  // The handshake runs blocking; later reads and writes poll a non-blocking socket.
  int rc;
  {
    SigpipeGuard guard;
    rc = SSL_connect(ssl);
  }
  if (rc != 1) return fail(tls::HandshakeFailure(ssl), ctx, ssl);
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<TlsStream>(*fd, ctx, ssl);
}

}  // namespace quorlane::websocket
