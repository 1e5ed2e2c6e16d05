#pragma once
// A control server on a socket in a temp state directory, with a message loop stand-in that
// records what it is handed, and small clients (curl, a raw socket) to talk to it.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_server.hpp"
#include "core/status.hpp"
#include "platform/subprocess.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::control {

// What a test learns from one request: status code, headers (as sent) and body.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request through curl on the Unix socket.
inline Reply CurlRequest(const std::string& socket, const std::string& method,
                         const std::string& path, const std::string& body = {}) {
  RunOptions options;
  options.argv = {"curl",          "-sS",  "-i", "--max-time", "10",
                  "--unix-socket", socket, "-X", method,       "http://localhost" + path};
  if (!body.empty()) {
    options.argv.push_back("--data-binary");
    options.argv.push_back(body);
  }
  options.timeout = std::chrono::seconds(15);
  auto result = Run(options);
  Reply reply;
  if (!result || !result->ok()) return reply;
  const std::string& out = result->out;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.headers = out.substr(0, end);
  reply.body = out.substr(end + 4);
  reply.status = std::stoi(out.substr(out.find(' ') + 1, 3));
  return reply;
}

// A client that keeps one connection open and reads what arrives (the event stream).
class RawClient {
 public:
  explicit RawClient(const std::string& socket) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { Close(); }
  bool connected() const { return m_connected; }
  void Send(const std::string& text) { (void)!::write(m_fd, text.data(), text.size()); }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Reads until what has arrived contains needle; returns everything read so far.
  std::string ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    testing::WaitUntil(
        [&] {
          char buf[4096];
          const ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
          if (n > 0) m_seen.append(buf, static_cast<size_t>(n));
          return m_seen.find(needle) != std::string::npos;
        },
        timeout);
    return m_seen;
  }

 private:
  int m_fd = -1;
  bool m_connected = false;
  std::string m_seen;
};

// Records the UI messages handed to the loop; can hold the sender until released.
class RecordingLoop {
 public:
  bool Deliver(core::UiMsg msg) {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return !m_held; });
    m_messages.push_back(std::move(msg));
    m_cv.notify_all();
    return true;
  }
  void Hold(bool held) {
    std::lock_guard lock(m_mu);
    m_held = held;
    m_cv.notify_all();
  }
  // Waits until count messages arrived and returns a copy of them.
  std::vector<core::UiMsg> WaitFor(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_mu);
    m_cv.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
    return m_messages;
  }
  size_t Count() {
    std::lock_guard lock(m_mu);
    return m_messages.size();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<core::UiMsg> m_messages;
  bool m_held = false;
};

struct RestartCall {
  std::string tmuxSession;
  bool resume = false;
  std::string claudeSessionID;
};

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { CleanupControlSocket(m_server); }

  void Start(ControlServerOptions options = {}) {
    options.socketPath = m_socket;
    if (!options.configureOtel) {
      options.configureOtel = [this](std::function<void()>, const std::string& endpoint, bool,
                                     const std::string&) -> Result<std::function<void()>> {
        if (endpoint == "fail:1") return Fail("otel exporter: refused");
        return std::function<void()>([this] { ++m_shutdownCalls; });
      };
    }
    auto server = StartControlServer(
        m_status, [this](core::UiMsg msg) { return m_loop.Deliver(std::move(msg)); },
        [this](const std::string& session, bool resume, const std::string& id,
               const std::vector<std::string>&) {
          std::lock_guard lock(m_restartMu);
          m_restarts.push_back({session, resume, id});
          return Ok();
        },
        std::move(options));
    ASSERT_TRUE(server) << server.error().message;
    m_server = std::move(*server);
  }

  std::vector<RestartCall> WaitForRestarts(size_t count) {
    std::vector<RestartCall> calls;
    testing::WaitUntil(
        [&] {
          std::lock_guard lock(m_restartMu);
          calls = m_restarts;
          return calls.size() >= count;
        },
        std::chrono::seconds(5));
    return calls;
  }

  Reply Request(const std::string& method, const std::string& path, const std::string& body = {}) {
    return CurlRequest(m_socket, method, path, body);
  }

  testing::TempDir m_dir;
  std::string m_socket = m_dir.path() + "/state/control.sock";
  core::SharedStatus m_status;
  RecordingLoop m_loop;
  std::mutex m_restartMu;
  std::vector<RestartCall> m_restarts;
  std::atomic<int> m_shutdownCalls{0};
  std::unique_ptr<ControlServer> m_server;
};

}  // namespace quorlane::control
