#pragma once
// A service stand-in for relay tests on 127.0.0.1, driven frame by frame: it accepts the
// broadcast WebSocket (or refuses it with a status), records every frame and plain HTTP
// request, and lets the test send frames or close a connection at a chosen moment.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::testing {

class FakeService {
 public:
  struct Conn {
    std::string target;  // path and query of the upgrade
    std::shared_ptr<FdStream> stream;
    std::vector<websocket::Frame> frames;  // received, in order (guarded by the service)
    bool ended = false;                    // the client's side is gone
  };
  struct Request {
    std::string head;
    std::string body;
  };

  FakeService();
  ~FakeService();

  std::string host() const { return m_server.address(); }
  int port() const { return m_server.port(); }
  // The body of every plain HTTP reply (ttyd's /token, for example).
  void SetHttpReply(std::string body) {
    std::lock_guard lock(m_mu);
    m_http_reply = std::move(body);
  }
  // The next upgrades get this status instead of 101 (0: accept).
  void RefuseWith(int status) { m_refuse = status; }

  // Waits until the index-th connection (from 0) was accepted; null on time-out.
  std::shared_ptr<Conn> WaitConnection(
      size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Connections();
  size_t Handshakes() { return m_handshakes; }
  // Waits until pred holds for the frames of conn; returns whether it did.
  bool WaitFrames(const std::shared_ptr<Conn>& conn,
                  const std::function<bool(const std::vector<websocket::Frame>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitEnded(const std::shared_ptr<Conn>& conn,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<websocket::Frame> Frames(const std::shared_ptr<Conn>& conn);
  std::vector<Request> Requests();
  bool WaitRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool Send(const std::shared_ptr<Conn>& conn, uint8_t first_byte, std::string_view payload);
  // A close frame with code 1000; the socket stays open until the client closes it.
  void Close(const std::shared_ptr<Conn>& conn);

 private:
  void acceptLoop();
  void serve(int fd);

  LoopbackServer m_server;
  std::mutex m_mu;
  std::mutex m_write_mu;
  std::condition_variable m_cv;
  std::vector<std::shared_ptr<Conn>> m_conns;
  std::vector<Request> m_requests;
  std::string m_http_reply = "{}";
  std::vector<std::thread> m_threads;
  std::atomic<int> m_refuse{0};
  std::atomic<size_t> m_handshakes{0};
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptor;
};

// Terminal output carried by the binary frames that begin with "0", concatenated.
std::string OutputOf(const std::vector<websocket::Frame>& frames);
// Payloads of the text frames.
std::vector<std::string> TextsOf(const std::vector<websocket::Frame>& frames);

}  // namespace quorlane::testing
