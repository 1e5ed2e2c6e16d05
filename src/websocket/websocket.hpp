#pragma once
// A minimal WebSocket client (client side of RFC 6455): an HTTP/1.1 upgrade, single masked
// frames out, single frames in. No reassembly, no automatic ping answers and no closing
// handshake: callers answer pings themselves and end a connection by closing it.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status.hpp"
#include "platform/error.hpp"
#include "websocket/stream.hpp"

namespace quorlane::websocket {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Our peers send terminal output and small JSON texts; a larger declared length is refused
// before anything is allocated for it.
inline constexpr uint64_t kMaxFrameLength = 16u << 20;

// The writing side of a connection. Several tasks write to one connection; each frame goes
// out whole under one lock, so frames never interleave.
class Connection : public core::Closeable {
 public:
  explicit Connection(std::shared_ptr<ByteStream> stream) : m_stream(std::move(stream)) {}
  Status Write(std::string_view bytes);
  void Close() override;
  const std::shared_ptr<ByteStream>& stream() const { return m_stream; }

 private:
  std::shared_ptr<ByteStream> m_stream;
  std::mutex m_write_mu;
};

// Buffered reading side of a connection (4096 bytes). The handshake reply is read through
// it, so bytes of the first frames that arrived with the reply stay in the buffer.
class Reader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit Reader(std::shared_ptr<ByteStream> stream) : m_stream(std::move(stream)) {}
  // Fills exactly size bytes; end of stream reads "EOF" (or "unexpected EOF" mid-way).
  Status ReadFull(char* data, size_t size);
  // Reads up to and including the first "\r\n\r\n"; at most max_size bytes.
  Result<std::string> ReadHeader(size_t max_size);

 private:
  Status fill();
  std::shared_ptr<ByteStream> m_stream;
  std::array<char, kBufferSize> m_buf{};
  size_t m_begin = 0;
  size_t m_end = 0;
};

struct Dialed {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Reader> reader;
};

struct ConnectOptions {
  // Address to open instead of the host (the host still names the server in the request
  // and the certificate check). Lets tests reach a TLS stand-in on 127.0.0.1.
  std::string dial_address;
};

// How ConnectWithProtocol reaches a host: TLS for every host but a local one, port 443 when
// the host names none, and the host's text before its first ":" as the certificate name.
struct DialPlan {
  bool tls = false;
  std::string address;
  std::string server_name;
};
DialPlan PlanDial(const std::string& host);

// Plain TCP to host exactly as written, scheme "http", no subprotocol.
Result<Dialed> Connect(const std::string& host, const std::string& path,
                       const ConnectOptions& options = {});

// Plain TCP for a local host ("localhost…", "127.0.0.1…"), otherwise TLS to the host (port
// 443 when it names none) checked against the host name; offers protocol when non-empty.
Result<Dialed> ConnectWithProtocol(const std::string& host, const std::string& path,
                                   const std::string& protocol, const ConnectOptions& options = {});

struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

// One client frame: FIN, the opcode, the mask bit with the length code, the masking key
// and the masked payload.
std::string EncodeFrame(uint8_t opcode, std::string_view data, const std::array<uint8_t, 4>& key);

// Writes one frame with a fresh random masking key in one write.
Status SendFrame(Connection& conn, uint8_t opcode, std::string_view data);
Status SendText(Connection& conn, std::string_view data);
Status SendBinary(Connection& conn, std::string_view data);
Status SendPong(Connection& conn, std::string_view data);

// Reads the next frame, masked or not; FIN and the reserved bits are ignored.
Result<Frame> ReadFrame(Reader& reader);
Result<std::string> ReadMessage(Reader& reader);

}  // namespace quorlane::websocket
