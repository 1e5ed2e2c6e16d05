#pragma once
// A stand-in for the orchestrator's control API on a Unix socket: canned replies per path,
// every request recorded, and a mode that never answers (for time-outs).

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace quorlane::panes::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::string contentType;
  std::string body;
};

class FakeControl {
 public:
  explicit FakeControl(std::string socket_path);
  ~FakeControl();

  // The reply body for a path (without query); unknown paths get 404 "404 page not found".
  void Reply(const std::string& path, const std::string& body);
  // While on, requests are read and recorded but never answered.
  void Hang(bool on);
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests for path arrived; returns them.
  std::vector<RecordedRequest> WaitForRequests(const std::string& path, size_t n) const;

 private:
  void acceptLoop();
  void serve(boost::asio::local::stream_protocol::socket socket);

  std::string m_path;
  boost::asio::io_context m_io;
  boost::asio::local::stream_protocol::acceptor m_acceptor;
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  std::map<std::string, std::string> m_replies;
  std::vector<RecordedRequest> m_requests;
  bool m_hang = false;
  bool m_stopping = false;
  std::vector<std::thread> m_connections;
  std::vector<int> m_fds;  // open connections, shut down at the end
  std::thread m_acceptThread;
};

}  // namespace quorlane::panes::testing
