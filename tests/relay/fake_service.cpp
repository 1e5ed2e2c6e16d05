/*
 * Runs a loopback server whose accept thread hands each socket to a serving thread of its own. A
 * serving thread reads the request head, then either answers plain HTTP with the configured reply
 * and records the request, or completes (or refuses) the WebSocket upgrade and appends every frame
 * it reads to that connection's Conn. Connections, frames and requests live under m_mu, and m_cv
 * is notified on each change, which is what the Wait methods block on. Frames the test sends go
 * through m_write_mu, and the destructor stops accepting before it closes streams and joins the
 * serving threads.
 */
#include "fake_service.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quorlane::testing {

// m_acceptor is declared last, so the server, mutexes and flags are all constructed before
// acceptLoop starts running.
FakeService::FakeService() : m_acceptor([this] { acceptLoop(); }) {}

// Order matters: joining the acceptor first means no thread can be added to m_threads during the
// joins, and closing each upgraded stream makes its blocked ReadFrame fail so its serve loop
// returns.
FakeService::~FakeService() {
  m_stopping = true;
  m_acceptor.join();
  {
    std::lock_guard lock(m_mu);
    for (auto& c : m_conns) c->stream->Close();
  }
  for (auto& t : m_threads) t.join();
}

void FakeService::acceptLoop() {
  while (!m_stopping) {
    // The 50 ms accept timeout lets the loop recheck m_stopping; a negative fd (timeout or error)
    // just retries.
    const int fd = m_server.Accept(std::chrono::milliseconds(50));
    if (fd < 0) continue;
    std::lock_guard lock(m_mu);
    m_threads.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::serve(int fd) {
  auto stream = std::make_shared<FdStream>(fd);
  websocket::Reader reader(stream);
  // A head that cannot be read within 65536 bytes drops the socket without a reply.
  auto head = reader.ReadHeader(65536);
  if (!head) return;
  // Matching the exact header text "\r\nUpgrade: websocket" is case-sensitive: any other spelling
  // is handled as plain HTTP.
  if (head->find("\r\nUpgrade: websocket") == std::string::npos) {
    // Plain HTTP: record the request and its body, answer 200.
    std::string body;
    // The length is read from the 16 characters of "Content-Length: " onward, e.g.
    // "Content-Length: 42" reads a 42-byte body in full; with no such header the body stays empty.
    if (const size_t at = head->find("Content-Length: "); at != std::string::npos) {
      body.resize(static_cast<size_t>(std::atoll(head->c_str() + at + 16)));
      if (!body.empty() && !reader.ReadFull(body.data(), body.size())) return;
    }
    // The request is recorded only after the reply is written, so when WaitRequests returns, the
    // client already has its answer.
    std::lock_guard lock(m_mu);
    (void)stream->Write(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_http_reply.size()) +
        "\r\nConnection: close\r\n\r\n" + m_http_reply);
    m_requests.push_back({*head, body});
    m_cv.notify_all();
    return;
  }
  // Counted before the refusal check, so refused upgrades count as handshakes too.
  ++m_handshakes;
  if (const int status = m_refuse.load(); status != 0) {
    (void)stream->Write("HTTP/1.1 " + std::to_string(status) +
                        " Refused\r\nContent-Length: 0\r\n\r\n");
    PeerClosed(stream->fd());
    return;
  }
  (void)stream->Write(kUpgradeReply);
  auto conn = std::make_shared<Conn>();
  // The head starts with "GET ", so the target runs from offset 4 to the next space: "GET /ws
  // HTTP/1.1" gives "/ws".
  conn->target = head->substr(4, head->find(' ', 4) - 4);
  conn->stream = stream;
  {
    std::lock_guard lock(m_mu);
    // The connection becomes visible to WaitConnection only after the 101 reply has been written.
    m_conns.push_back(conn);
    m_cv.notify_all();
  }
  for (;;) {
    auto frame = websocket::ReadFrame(reader);
    std::lock_guard lock(m_mu);
    // A failed read marks the connection ended and wakes the waiters; frames already recorded stay
    // readable.
    if (!frame) {
      conn->ended = true;
      m_cv.notify_all();
      return;
    }
    conn->frames.push_back(std::move(*frame));
    m_cv.notify_all();
  }
}

std::shared_ptr<FakeService::Conn> FakeService::WaitConnection(size_t index,
                                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  // Indices follow the order in which upgrades completed; a time-out returns null.
  if (!m_cv.wait_for(lock, timeout, [&] { return m_conns.size() > index; })) return nullptr;
  return m_conns[index];
}

size_t FakeService::Connections() {
  std::lock_guard lock(m_mu);
  return m_conns.size();
}

bool FakeService::WaitFrames(const std::shared_ptr<Conn>& conn,
                             const std::function<bool(const std::vector<websocket::Frame>&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  // pred runs while m_mu is held, so it must not call back into this service (Frames or Requests
  // would deadlock).
  return m_cv.wait_for(lock, timeout, [&] { return pred(conn->frames); });
}

bool FakeService::WaitEnded(const std::shared_ptr<Conn>& conn, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  return m_cv.wait_for(lock, timeout, [&] { return conn->ended; });
}

std::vector<websocket::Frame> FakeService::Frames(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(m_mu);
  // Returns a copy taken under the lock, so the caller can iterate it while serving threads keep
  // appending.
  return conn->frames;
}

std::vector<FakeService::Request> FakeService::Requests() {
  std::lock_guard lock(m_mu);
  return m_requests;
}

bool FakeService::WaitRequests(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

bool FakeService::Send(const std::shared_ptr<Conn>& conn, uint8_t first_byte,
                       std::string_view payload) {
  std::lock_guard lock(m_write_mu);  // one writer at a time
  // first_byte is the whole first header byte, FIN bit plus opcode, e.g. 0x81 for a text frame.
  return static_cast<bool>(conn->stream->Write(ServerFrame(first_byte, payload)));
}

void FakeService::Close(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(m_write_mu);
  (void)conn->stream->Write(ServerFrame(0x88, std::string("\x03\xe8", 2)));
}

std::string OutputOf(const std::vector<websocket::Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    // Empty binary frames and those with any other first byte are skipped: "0ab", "1t", "0c" give
    // "ab" followed by "c".
    if (f.opcode == websocket::kBinary && !f.payload.empty() && f.payload[0] == '0')
      out += f.payload.substr(1);
  }
  return out;
}

std::vector<std::string> TextsOf(const std::vector<websocket::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.opcode == websocket::kText) out.push_back(f.payload);
  }
  return out;
}

}  // namespace quorlane::testing
