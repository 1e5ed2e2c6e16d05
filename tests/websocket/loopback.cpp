#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorlane::testing {

LoopbackServer::LoopbackServer() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port in addr stays zero, so bind takes a free port chosen by the kernel, and getsockname
  // below reads back which one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m_fd, 16) != 0) {
    throw std::runtime_error("listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
  ::close(m_fd);
}

int LoopbackServer::Accept(std::chrono::milliseconds timeout) {
  pollfd p{m_fd, POLLIN, 0};
  // A time-out (0) and a poll error (-1) both give -1.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

FdStream::~FdStream() {
  ::close(m_fd);
}

Result<size_t> FdStream::Read(char* data, size_t size) {
  const ssize_t n = ::recv(m_fd, data, size, 0);
  if (n < 0) return Fail(std::strerror(errno));
  return static_cast<size_t>(n);
}

Status FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. The
    // loop resends the rest after a partial send.
    const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return Fail(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void FdStream::Close() {
  ::shutdown(m_fd, SHUT_RDWR);
}

// Reads one byte per call so nothing past the blank line is taken from the stream, leaving frame
// bytes for the reader that follows. It stops at 64 KiB and returns what it has.
std::string ReadRequestHead(websocket::ByteStream& stream) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    auto n = stream.Read(&c, 1);
    if (!n || *n == 0) return "";
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return head;
}

bool PeerClosed(int fd) {
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Data the client still sends is drained, and the loop polls again until end of stream, a
    // reset, or a 5 s silence.
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string ServerFrame(uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  const uint64_t n = payload.size();
  // Under 126 the length fits in the second byte. 0x7e announces a 16-bit big-endian length and
  // 0x7f a 64-bit one. For example, 300 bytes gives 0x7e 0x01 0x2c.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out += '\x7e';
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out += '\x7f';
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  }
  out.append(payload);
  return out;
}

}  // namespace quorlane::testing
