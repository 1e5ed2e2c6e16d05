/*
 * Implements a raw WebSocket client over a TCP socket. Connect writes the HTTP upgrade request by
 * hand, reads until the blank line that ends the response head, records status and headers, and
 * requires 101. Received bytes collect in m_in through fill, which polls until a wanted byte count
 * or the deadline. Read then parses one frame from the front of m_in and erases it, so any bytes
 * after it stay for the next call. m_eof is set once the peer closes or recv fails, and after that
 * every fill fails.
 */
#include "support/ws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

#include <openssl/rand.h>

namespace quorlane::testing {

namespace {

// Standard base64 with '=' padding: each group of three bytes becomes four characters, so the 16
// nonce bytes give 24 characters ending in "==".
std::string base64(const unsigned char* data, std::size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

int WsFrame::close_code() const {
  // 1005 is the RFC 6455 code for "no status received". Otherwise the first two payload bytes are
  // read big-endian, e.g. 0x03 0xE8 gives 1000.
  if (payload.size() < 2) return 1005;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::Connect(const WsConnectOptions& options) {
  // The constructor is private, so make_unique cannot reach it. On every Fail return, client is
  // destroyed and its destructor closes the socket.
  std::unique_ptr<WsTestClient> client(new WsTestClient());
  client->m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->m_fd < 0) return Fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    return Fail("bad address " + options.host);
  }
  if (::connect(client->m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail("dial " + options.host + ":" + std::to_string(options.port) +
                ": connection refused");
  }
  int one = 1;
  ::setsockopt(client->m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  // RFC 6455 asks for a key of 16 random bytes, base64-encoded.
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof(nonce));
  std::string request = "GET " + options.target + " HTTP/1.1\r\nHost: " + options.host + ":" +
                        std::to_string(options.port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                        base64(nonce, sizeof(nonce)) + "\r\n";
  if (!options.protocol.empty()) request += "Sec-WebSocket-Protocol: " + options.protocol + "\r\n";
  // Extra headers are written exactly as given, after the standard ones, so a test can add
  // duplicates or odd values.
  for (const auto& [name, value] : options.headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  if (!client->writeAll(request)) return Fail("ws handshake failed: write error");

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::size_t end;
  while ((end = client->m_in.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held makes fill wait for at least one new read. Bytes after
    // the head, such as a frame sent right after the upgrade, stay in m_in for Read.
    if (!client->fill(client->m_in.size() + 1, deadline)) {
      return Fail("ws handshake failed: no complete response");
    }
  }
  std::string head = client->m_in.substr(0, end);
  // Removes the head and its 4-byte CRLFCRLF terminator.
  client->m_in.erase(0, end + 4);
  auto sp = head.find(' ');
  if (head.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) {
    return Fail("ws handshake failed: malformed response");
  }
  // Takes the digits after the first space, e.g. "HTTP/1.1 101 Switching Protocols" gives 101.
  client->m_status = std::atoi(head.c_str() + sp + 1);
  std::size_t pos = head.find("\r\n");
  // pos starts at the end of the status line; each turn takes the text up to the next CRLF, or the
  // rest of the head for the last header.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Only leading spaces are removed; a later header whose lower-cased name matches replaces
      // the earlier one.
      value.erase(0, value.find_first_not_of(' '));
      client->m_headers[lower(line.substr(0, colon))] = value;
    }
    pos = next;
  }
  // On any other status the client is dropped, so only the error text reaches the caller.
  if (client->m_status != 101) {
    return Fail("ws handshake: status " + std::to_string(client->m_status));
  }
  return client;
}

WsTestClient::~WsTestClient() {
  Disconnect();
}

void WsTestClient::Disconnect() {
  // Setting m_fd to -1 means a second call or the destructor closes nothing more, and fill and
  // SendFrame fail from then on.
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool WsTestClient::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WsTestClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  char chunk[16384];
  while (m_in.size() < n) {
    if (m_fd < 0 || m_eof) return false;
    // The remaining time is recomputed each turn, so the whole fill, not each single poll, stays
    // within the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) return false;
    // A zero from poll means its wait ran out; the next turn sees no time left and returns false.
    if (r == 0) continue;
    ssize_t got = ::recv(m_fd, chunk, sizeof(chunk), 0);
    // Zero is an orderly close and a negative value an error; both set m_eof.
    if (got <= 0) {
      m_eof = true;
      return false;
    }
    m_in.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

bool WsTestClient::SendFrame(int opcode, std::string_view payload) {
  if (m_fd < 0) return false;
  std::string frame;
  // The first byte carries FIN and the opcode in its low four bits. Each length byte below has the
  // mask bit 0x80, which every client frame needs.
  frame += static_cast<char>(0x80 | (opcode & 0x0F));
  std::size_t n = payload.size();
  // Lengths under 126 fit in seven bits. 126 adds a 16-bit length and 127 a 64-bit big-endian one,
  // e.g. 300 bytes give 0xFE 0x01 0x2C.
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  unsigned char key[4];
  RAND_bytes(key, sizeof(key));
  frame.append(reinterpret_cast<char*>(key), 4);
  // Each payload byte is XORed with key byte i mod 4.
  for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return writeAll(frame);
}

bool WsTestClient::SendClose(std::uint16_t code) {
  // The close code goes out big-endian, the order close_code reads it in.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return SendFrame(WsFrame::Close, payload);
}

std::optional<WsFrame> WsTestClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Nothing within the time: none; the peer gone: a frame marked as the end.
  auto ended = [&]() -> std::optional<WsFrame> {
    // A default WsFrame has opcode -1, which ended() reports as the end of the connection.
    if (m_eof) return WsFrame{};
    return std::nullopt;
  };
  // A frame that arrives only partly before the deadline keeps its bytes in m_in, and a later Read
  // continues from them.
  if (!fill(2, deadline)) return ended();
  auto b0 = static_cast<unsigned char>(m_in[0]);
  auto b1 = static_cast<unsigned char>(m_in[1]);
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    if (!fill(4, deadline)) return ended();
    length = (static_cast<unsigned char>(m_in[2]) << 8) | static_cast<unsigned char>(m_in[3]);
    header = 4;
  } else if (length == 127) {
    if (!fill(10, deadline)) return ended();
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(m_in[i]);
    header = 10;
  }
  // A masked frame from the server is unmasked here rather than refused.
  bool masked = b1 & 0x80;
  std::size_t key_at = header;
  if (masked) header += 4;
  // Waits for the whole frame; the mask key, when present, sits right after the length field.
  if (!fill(header + length, deadline)) return ended();
  WsFrame frame;
  frame.opcode = b0 & 0x0F;
  frame.payload = m_in.substr(header, length);
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ m_in[key_at + i % 4]);
    }
  }
  // Only the opcode is kept: FIN is not checked and fragments are returned one by one, not joined.
  m_in.erase(0, header + length);
  // The pong is sent before the ping is returned, and its send result is ignored.
  if (frame.opcode == WsFrame::Ping && auto_pong) SendFrame(WsFrame::Pong, frame.payload);
  return frame;
}

std::string WsTestClient::ReadOutputUntil(std::string_view text,
                                          std::chrono::milliseconds timeout) {
  std::string output;
  ReadUntil(
      [&](const WsFrame& f) {
        // Only binary frames starting with '0' count as terminal output, with that byte removed;
        // other frames are read and dropped. On timeout the output collected so far is still
        // returned.
        if (f.opcode == WsFrame::Binary && !f.payload.empty() && f.payload[0] == '0') {
          output += f.payload.substr(1);
        }
        return output.find(text) != std::string::npos;
      },
      timeout);
  return output;
}

}  // namespace quorlane::testing
