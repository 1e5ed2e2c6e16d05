/*
 * A blocking HTTP server for tests, listening on a Unix socket. One thread accepts connections and
 * starts a serving thread for each. Every serving thread reads a request, records it under the
 * shared mutex, then answers from the path-to-body map or with a 404. A single mutex and condition
 * variable guard the replies, the recorded requests and both flags; notifications wake both
 * WaitForRequests callers and serving threads held by Hang. Teardown sets the stopping flag, shuts
 * down open sockets and connects once to itself so that the blocking accept returns.
 */
#include "fake_control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorlane::panes::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;

FakeControl::FakeControl(std::string socket_path)
    : m_path(std::move(socket_path)), m_acceptor(m_io) {
  ::unlink(m_path.c_str());
  m_acceptor.open();
  m_acceptor.bind(Local::endpoint(m_path));
  m_acceptor.listen();
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

FakeControl::~FakeControl() {
  {
    std::lock_guard lock(m_mu);
    m_stopping = true;
    for (int fd : m_fds) ::shutdown(fd, SHUT_RDWR);  // ends reads that wait for a client
    m_cv.notify_all();
  }
  boost::system::error_code ignored;
  // Wake the blocking accept with a connection of our own.
  {
    // This connection only wakes accept; acceptLoop then sees m_stopping and returns without
    // serving it.
    Local::socket poke(m_io);
    poke.connect(Local::endpoint(m_path), ignored);
  }
  m_acceptThread.join();
  // Connection threads are joined after the accept thread, because only that thread appends to
  // m_connections, so the vector is no longer changing here.
  for (auto& t : m_connections) t.join();
  m_acceptor.close(ignored);
  ::unlink(m_path.c_str());
}

void FakeControl::Reply(const std::string& path, const std::string& body) {
  std::lock_guard lock(m_mu);
  m_replies[path] = body;
}

void FakeControl::Hang(bool on) {
  std::lock_guard lock(m_mu);
  m_hang = on;
  m_cv.notify_all();
}

std::vector<RecordedRequest> FakeControl::Requests() const {
  std::lock_guard lock(m_mu);
  return m_requests;
}

std::vector<RecordedRequest> FakeControl::WaitForRequests(const std::string& path, size_t n) const {
  std::unique_lock lock(m_mu);
  std::vector<RecordedRequest> found;
  // The predicate rebuilds found on every wake-up, matching on the path with the query removed.
  // After 10 seconds the call returns whatever has matched so far, which may be fewer than n, so
  // callers check the size.
  m_cv.wait_for(lock, std::chrono::seconds(10), [&] {
    found.clear();
    for (const auto& r : m_requests) {
      if (r.target.substr(0, r.target.find('?')) == path) found.push_back(r);
    }
    return found.size() >= n;
  });
  return found;
}

void FakeControl::acceptLoop() {
  while (true) {
    Local::socket socket(m_io);
    boost::system::error_code ec;
    m_acceptor.accept(socket, ec);
    {
      std::lock_guard lock(m_mu);
      // Checked under the lock after accept returns: a connection arriving once stopping is set
      // (including the destructor's own poke) is dropped, and an accept error also ends the loop.
      if (m_stopping || ec) return;
      // The descriptor is recorded before serving starts, so the destructor can shut down a read
      // that is blocked on this client.
      m_fds.push_back(socket.native_handle());
    }
    m_connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void FakeControl::serve(Local::socket socket) {
  // The buffer lives across the keep-alive loop because a read may already hold bytes of the next
  // request.
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    std::string body;
    bool found = false;
    {
      std::unique_lock lock(m_mu);
      // The request is recorded and announced before the hang wait, so WaitForRequests sees
      // requests that are never answered.
      m_requests.push_back({std::string(request.method_string()), target,
                            std::string(request[http::field::content_type]), request.body()});
      m_cv.notify_all();
      m_cv.wait(lock, [&] { return !m_hang || m_stopping; });
      // On shutdown the request is left unanswered and the thread ends.
      if (m_stopping) return;
      if (auto it = m_replies.find(path); it != m_replies.end()) {
        body = it->second;
        found = true;
      }
    }
    http::response<http::string_body> response(found ? http::status::ok : http::status::not_found,
                                               request.version());
    response.set(http::field::content_type, "application/json");
    // A 404 still carries the application/json content type, but its body is plain text.
    response.body() = found ? body : "404 page not found\n";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) return;
  }
}

}  // namespace quorlane::panes::testing
