/*
 * Implements the client side of a WebSocket connection over a ByteStream. Connect and
 * ConnectWithProtocol open TCP or TLS, send the HTTP upgrade request, read the reply through a
 * Reader, and return a Dialed pair whose Connection (writes) and Reader (reads) share one stream.
 * Outgoing frames are built by EncodeFrame, which masks each payload with a random key. Incoming
 * frames are parsed by ReadFrame through ReadFull. Bytes the Reader buffered while reading the
 * reply stay there, so frames must be read with the same Reader that read the handshake.
 */
#include "websocket/websocket.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/ids.hpp"

namespace quorlane::websocket {

// Relies on the stream's Write sending every byte or failing, so one call under the lock puts one
// whole frame on the wire.
Status Connection::Write(std::string_view bytes) {
  std::lock_guard lock(m_write_mu);
  return m_stream->Write(bytes);
}

// Takes no lock, so it can run while a writer is blocked inside the stream.
void Connection::Close() {
  m_stream->Close();
}

// Both callers call this only after consuming everything buffered, so the reset gives the Read the
// whole 4096 bytes.
Status Reader::fill() {
  if (m_begin == m_end) m_begin = m_end = 0;
  auto n = m_stream->Read(m_buf.data() + m_end, m_buf.size() - m_end);
  if (!n) return tl::unexpected(n.error());
  // A zero-byte read means the peer ended the stream. ReadFull and ReadHeader match this exact
  // "EOF" text to report "unexpected EOF" when it comes mid-read.
  if (*n == 0) return Fail("EOF");
  m_end += *n;
  return Ok();
}

// Serves buffered bytes first, then either reads straight into data or refills the buffer.
// Example: 10 bytes buffered and size 5000 copies 10, then reads the remaining 4990 (at least
// 4096) directly. With size 100 and an empty buffer it refills instead, so small reads share one
// system call.
Status Reader::ReadFull(char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (m_begin < m_end) {
      const size_t take = std::min(size - done, m_end - m_begin);
      std::memcpy(data + done, m_buf.data() + m_begin, take);
      m_begin += take;
      done += take;
      continue;
    }
    if (size - done >= m_buf.size()) {
      // Large payloads go straight to their destination without a copy through the buffer.
      auto n = m_stream->Read(data + done, size - done);
      if (!n) return tl::unexpected(n.error());
      // A zero read before any byte keeps plain "EOF", letting callers tell a clean end between
      // frames from a truncated frame.
      if (*n == 0) return Fail(done == 0 ? "EOF" : "unexpected EOF");
      done += *n;
      continue;
    }
    if (auto st = fill(); !st) {
      if (done > 0 && st.error().message == "EOF") return Fail("unexpected EOF");
      return st;
    }
  }
  return Ok();
}

// Copies one byte at a time so it stops exactly after the terminator, leaving any frame bytes
// behind it in the buffer. The terminator test runs before the length test, so a header of exactly
// max_size bytes that ends in the blank line is still accepted.
Result<std::string> Reader::ReadHeader(size_t max_size) {
  std::string out;
  for (;;) {
    // Look for the blank line in what is buffered, taking only the header's bytes.
    while (m_begin < m_end) {
      out.push_back(m_buf[m_begin++]);
      if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return out;
      if (out.size() >= max_size) return Fail("response header too long");
    }
    if (auto st = fill(); !st) {
      if (!out.empty() && st.error().message == "EOF") return Fail("unexpected EOF");
      return tl::unexpected(st.error());
    }
  }
}

namespace {

// Base64 of 16 bytes is 24 characters (five full 3-byte groups plus one padded group). The 32-byte
// buffer holds them and the NUL that EVP_EncodeBlock adds; n excludes that NUL.
std::string makeKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  unsigned char text[32];
  const int n = EVP_EncodeBlock(text, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

// Parses the upgrade reply's status; the headers must be well-formed HTTP/1.x.
Result<int> parseStatus(const std::string& header) {
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 reply has no body; the frames follow
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(header), ec);
  if (ec) return Fail("malformed HTTP response: " + ec.message());
  // put can return without error yet stop before the end of the headers; that case is refused
  // here.
  if (!parser.is_header_done()) return Fail("malformed HTTP response");
  return static_cast<int>(parser.get().result_int());
}

// On any failure the connection is closed before returning. The caller therefore gets either an
// error or a Dialed pair whose 101 reply has already been consumed.
Result<Dialed> handshake(std::unique_ptr<ByteStream> raw, const std::string& host,
                         const std::string& path, const std::string& protocol) {
  std::shared_ptr<ByteStream> stream = std::move(raw);
  // Origin-form request line: the host travels in the Host header.
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: quorlane\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
      path.empty() ? "/" : path, host, makeKey());
  if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  request += "\r\n";
  auto conn = std::make_shared<Connection>(stream);
  if (auto st = conn->Write(request); !st) {
    conn->Close();
    return tl::unexpected(st.error());
  }
  auto reader = std::make_shared<Reader>(stream);
  // 16 KiB bounds the reply's headers; a longer reply fails instead of growing out without limit.
  auto header = reader->ReadHeader(16 * 1024);
  if (!header) {
    conn->Close();
    return FailWrap("ws handshake failed", header.error());
  }
  auto status = parseStatus(*header);
  if (!status) {
    conn->Close();
    return FailWrap("ws handshake failed", status.error());
  }
  // Any other status, such as 200 or 404, fails with the number in the message.
  if (*status != 101) {
    conn->Close();
    return Fail(fmt::format("ws handshake: status {}", *status));
  }
  return Dialed{std::move(conn), std::move(reader)};
}

}  // namespace

// Always plain TCP. dial_address changes only where the socket goes; host still fills the Host
// header.
Result<Dialed> Connect(const std::string& host, const std::string& path,
                       const ConnectOptions& options) {
  auto stream = DialTCP(options.dial_address.empty() ? host : options.dial_address);
  if (!stream) return tl::unexpected(stream.error());
  return handshake(std::move(*stream), host, path, "");
}

// Example: "example.com" gives TLS to "example.com:443" with server name "example.com".
// "example.com:8443" keeps its address and gives server name "example.com". A host that
// IsLocalHost accepts keeps tls false and an empty server name.
DialPlan PlanDial(const std::string& host) {
  DialPlan plan;
  plan.address = host;
  if (core::IsLocalHost(host)) return plan;
  plan.tls = true;
  if (plan.address.find(':') == std::string::npos) plan.address += ":443";
  plan.server_name = host.substr(0, host.find(':'));
  return plan;
}

// The plan is made from host even when dial_address overrides the address, so TLS and the
// certificate name still follow host.
Result<Dialed> ConnectWithProtocol(const std::string& host, const std::string& path,
                                   const std::string& protocol, const ConnectOptions& options) {
  const DialPlan plan = PlanDial(host);
  const std::string& address = options.dial_address.empty() ? plan.address : options.dial_address;
  auto stream = plan.tls ? DialTLS(address, plan.server_name) : DialTCP(address);
  if (!stream) return tl::unexpected(stream.error());
  return handshake(std::move(*stream), host, path, protocol);
}

// Length coding: below 126 fits in the second byte; 126 to 65535 uses code 126 plus two big-endian
// bytes (300 gives 0xFE, 0x01, 0x2C); anything larger uses 127 plus eight bytes. The reserve of n
// + 14 covers the largest header: 2 + 8 + 4.
std::string EncodeFrame(uint8_t opcode, std::string_view data, const std::array<uint8_t, 4>& key) {
  const size_t n = data.size();
  std::string out;
  out.reserve(n + 14);
  // FIN set, reserved bits clear, opcode cut to its four bits.
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF));
    }
  }
  out.append(reinterpret_cast<const char*>(key.data()), 4);
  const size_t start = out.size();
  out.append(data);
  char* p = out.data() + start;
  // Word-wise XOR: the mask repeats every 4 bytes, so an 8-byte word takes it twice.
  uint64_t wide;
  // Byte j of the pattern is key[j % 4], and memcpy keeps that byte order in memory on any
  // endianness. Each 8-byte block therefore gets the key twice in order.
  uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&wide, pattern, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= wide;
    std::memcpy(p + i, &word, 8);
  }
  // Leftover bytes after the last whole word: blocks start at multiples of 8, so i % 4 continues
  // the key where the word loop stopped.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
  return out;
}

Status SendFrame(Connection& conn, uint8_t opcode, std::string_view data) {
  std::array<uint8_t, 4> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return conn.Write(EncodeFrame(opcode, data, key));
}

Status SendText(Connection& conn, std::string_view data) {
  return SendFrame(conn, kText, data);
}
Status SendBinary(Connection& conn, std::string_view data) {
  return SendFrame(conn, kBinary, data);
}
Status SendPong(Connection& conn, std::string_view data) {
  return SendFrame(conn, kPong, data);
}

// Reads the two-byte head, then 2 or 8 big-endian length bytes for codes 126 and 127 (0x01 0x2C
// under code 126 is 300). The limit is checked before the key and payload are read, so a huge
// declared length never allocates. Unmasked payloads keep their zero key and are left as read.
Result<Frame> ReadFrame(Reader& reader) {
  unsigned char head[2];
  if (auto st = reader.ReadFull(reinterpret_cast<char*>(head), 2); !st)
    return tl::unexpected(st.error());
  Frame frame;
  // FIN and the reserved bits in head[0] are dropped; only the opcode is kept.
  frame.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  uint64_t length = head[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const size_t width = length == 126 ? 2 : 8;
    if (auto st = reader.ReadFull(reinterpret_cast<char*>(ext), width); !st) {
      return tl::unexpected(st.error());
    }
    length = 0;
    for (size_t i = 0; i < width; ++i) length = (length << 8) | ext[i];
  }
  if (length > kMaxFrameLength) {
    return Fail(fmt::format("ws frame too large: {} bytes (limit {})", length, kMaxFrameLength));
  }
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (auto st = reader.ReadFull(reinterpret_cast<char*>(key), 4); !st)
      return tl::unexpected(st.error());
  }
  frame.payload.resize(static_cast<size_t>(length));
  if (length > 0) {
    if (auto st = reader.ReadFull(frame.payload.data(), frame.payload.size()); !st) {
      return tl::unexpected(st.error());
    }
  }
  if (masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    }
  }
  return frame;
}

// Returns one frame's payload whatever its opcode, so a ping or close payload comes back the same
// way as a text one.
Result<std::string> ReadMessage(Reader& reader) {
  auto frame = ReadFrame(reader);
  if (!frame) return tl::unexpected(frame.error());
  return std::move(frame->payload);
}

}  // namespace quorlane::websocket
