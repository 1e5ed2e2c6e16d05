#pragma once
// A small WebSocket client for tests, written apart from the program's own client so that
// each can check the other. It works at frame level: it shows every frame with its opcode
// (close codes such as 1006 included, which library clients refuse), answers pings only
// when asked to, and can send any frame, however odd.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::testing {

struct WsFrame {
  enum Op : int { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
  int opcode = -1;  // -1: the connection ended without a frame
  std::string payload;
  int close_code() const;  // for a close frame: its code, or 1005 when it has none
  bool ended() const { return opcode < 0; }
};

struct WsConnectOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string target = "/";  // path and query
  std::string protocol;      // Sec-WebSocket-Protocol to offer, if any
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{5000};
};

class WsTestClient {
 public:
  // Connects and upgrades. The error reads "ws handshake: status 403" when refused.
  static Result<std::unique_ptr<WsTestClient>> Connect(const WsConnectOptions& options);
  ~WsTestClient();

  int status() const { return m_status; }
  // Response headers of the upgrade, names in lower case.
  const std::map<std::string, std::string>& headers() const { return m_headers; }

  bool SendFrame(int opcode, std::string_view payload);  // one masked frame with FIN
  bool SendText(std::string_view text) { return SendFrame(WsFrame::Text, text); }
  bool SendBinary(std::string_view data) { return SendFrame(WsFrame::Binary, data); }
  bool SendPing(std::string_view data) { return SendFrame(WsFrame::Ping, data); }
  bool SendClose(std::uint16_t code);

  // The next frame, or none when nothing came within the timeout. Pings are answered with
  // a pong first when auto_pong is on (they are still returned).
  std::optional<WsFrame> Read(std::chrono::milliseconds timeout);

  // Reads until a frame satisfies the predicate; the frames read are appended to seen.
  template <typename Pred>
  std::optional<WsFrame> ReadUntil(Pred pred, std::chrono::milliseconds timeout,
                                   std::vector<WsFrame>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = Read(left);
      if (!frame) return std::nullopt;
      if (seen) seen->push_back(*frame);
      if (pred(*frame)) return frame;
      if (frame->ended()) return std::nullopt;
    }
  }

  // Collects terminal output (binary frames whose first byte is '0', without it) until it
  // contains text; returns everything collected (check with find).
  std::string ReadOutputUntil(std::string_view text, std::chrono::milliseconds timeout);

  // Closes the TCP connection without a close frame.
  void Disconnect();

  bool auto_pong = true;

 private:
  WsTestClient() = default;
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  bool writeAll(const std::string& bytes);

  int m_fd = -1;
  int m_status = 0;
  std::map<std::string, std::string> m_headers;
  std::string m_in;  // bytes received and not yet consumed
  bool m_eof = false;
};

}  // namespace quorlane::testing
