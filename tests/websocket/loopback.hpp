#pragma once
// A TCP listener on 127.0.0.1 for WebSocket client tests, and the server's side of an
// accepted socket as a ByteStream.

#include <chrono>
#include <string>

#include "websocket/stream.hpp"

namespace quorlane::testing {

class LoopbackServer {
 public:
  LoopbackServer();  // listens on 127.0.0.1 with a port chosen by the system
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Waits at most timeout for a client; -1 on time-out.
  int Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int m_fd = -1;
  int m_port = 0;
};

// The server's end of an accepted socket; closes the descriptor when destroyed.
class FdStream : public websocket::ByteStream {
 public:
  explicit FdStream(int fd) : m_fd(fd) {}
  ~FdStream() override;
  Result<size_t> Read(char* data, size_t size) override;
  Status Write(std::string_view data) override;
  void Close() override;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// Reads an HTTP request head up to its blank line ("" on end of stream).
std::string ReadRequestHead(websocket::ByteStream& stream);

// True when the peer has closed the connection within 5 s.
bool PeerClosed(int fd);

// An unmasked server frame.
std::string ServerFrame(uint8_t first_byte, std::string_view payload);

inline constexpr const char* kUpgradeReply =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: x\r\n\r\n";

}  // namespace quorlane::testing
