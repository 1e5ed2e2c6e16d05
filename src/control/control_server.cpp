#include "control/control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "control/handlers.hpp"
#include "control/http_util.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::control {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;

namespace {

// Large enough for an inline image (under 1 MiB before Base64) with its JSON around it.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Only the owner may write the directory that holds the socket, or someone else could
// swap the socket for their own.
void restrictDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  if (st.st_uid == ::geteuid() && (st.st_mode & 022) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 07755);
  }
}

}  // namespace

std::string ControlSocketPath() {
  return JoinPath(core::QuorlaneDir(), "control.sock");
}

struct ControlServer::Impl {
  Impl(core::SharedStatus& status, core::DeliverFn deliver, RestartFunc restart,
       ControlServerOptions options)
      : m_handlers(status, std::move(deliver), std::move(restart), options.configureOtel,
                   [this](std::function<void()> task) { startTask(std::move(task)); }),
        m_options(std::move(options)) {}

  ~Impl() { Stop(); }

  Status Listen(const std::string& path);
  void Serve() {
    // Asio opens its reactor's descriptors with the first socket; make that happen now
    // rather than when a connection arrives while descriptors have run out.
    try {
      Socket warmup(m_io);
    } catch (const std::exception&) {
    }
    m_acceptThread = std::jthread([this] { acceptLoop(); });
  }
  void Stop();
  void RemoveSocketIfOurs();

 private:
  // The thread is declared last so that it is joined before the other members go.
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  struct Connection {
    std::shared_ptr<Socket> socket;
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void acceptLoop();
  void serveConnection(Connection& conn);
  void serveEvents(Socket& socket, const Request& req);
  bool clientGone(Socket& socket);
  void startTask(std::function<void()> task);
  void reap();

  Handlers m_handlers;
  ControlServerOptions m_options;
  net::io_context m_io;  // sockets only; synchronous calls need no running loop
  std::string m_path;
  int m_listenFd = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::atomic<bool> m_stopping{false};
  std::jthread m_acceptThread;
  std::mutex m_mu;  // guards m_connections and m_tasks
  std::list<std::unique_ptr<Connection>> m_connections;
  std::list<std::unique_ptr<Task>> m_tasks;
};

Status ControlServer::Impl::Listen(const std::string& path) {
  m_path = path;
  const std::string dir =
      path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (!dir.empty()) {
    (void)MakeDirs(dir, 0755);
    restrictDirectory(dir);
  }
  // Bind inside a fresh 0700 directory, set the socket to 0600, then rename it over the
  // path: nobody else can connect at any moment, and a stale socket is replaced at once.
  std::string privateDir = (dir.empty() ? std::string(".") : dir) + "/.cXXXXXX";
  if (::mkdtemp(privateDir.data()) == nullptr) {
    return Fail(errnoText("listen unix", path));
  }
  const std::string tempPath = privateDir + "/s";
  auto cleanupTemp = [&] {
    ::unlink(tempPath.c_str());
    ::rmdir(privateDir.c_str());
  };

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (tempPath.size() >= sizeof(addr.sun_path) || path.size() >= sizeof(addr.sun_path)) {
    cleanupTemp();
    return Fail("listen unix " + path + ": socket path too long");
  }
  std::memcpy(addr.sun_path, tempPath.c_str(), tempPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanupTemp();
    return Fail(errnoText("listen unix", path));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(tempPath.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string text = errnoText("listen unix", path);
    ::close(fd);
    cleanupTemp();
    return Fail(text);
  }
  ::rmdir(privateDir.c_str());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }
  m_listenFd = fd;
  return Ok();
}

void ControlServer::Impl::acceptLoop() {
  while (!m_stopping) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (m_stopping || errno == EINVAL || errno == EBADF) return;  // the listener was shut down
      // Out of descriptors or memory for a moment: keep serving once some are free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    reap();
    auto conn = std::make_unique<Connection>();
    boost::system::error_code ec;
    try {
      // Asio throws when it cannot get a descriptor of its own; the connection is dropped
      // and the server keeps serving.
      conn->socket = std::make_shared<Socket>(m_io);
      conn->socket->assign(net::local::stream_protocol(), fd, ec);
    } catch (const std::exception&) {
      ec = boost::asio::error::no_descriptors;
    }
    if (ec) {
      ::close(fd);
      continue;
    }
    Connection* raw = conn.get();
    std::lock_guard lock(m_mu);
    if (m_stopping) return;  // conn's socket closes with it
    raw->thread = std::jthread([this, raw] {
      serveConnection(*raw);
      raw->done = true;
    });
    m_connections.push_back(std::move(conn));
  }
}

void ControlServer::Impl::serveConnection(Connection& conn) {
  Socket& socket = *conn.socket;
  boost::beast::flat_buffer buffer;
  while (!m_stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    Request req = parser.release();
    const auto [path, query] = splitTarget(req.target());
    if (path == "/events") {
      serveEvents(socket, req);
      break;
    }
    Response res = m_handlers.Handle(req, path, parseQuery(query));
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
}

bool ControlServer::Impl::clientGone(Socket& socket) {
  pollfd pfd{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void ControlServer::Impl::serveEvents(Socket& socket, const Request& req) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::connection, "keep-alive");
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  boost::system::error_code ec;
  http::write_header(socket, serializer, ec);
  if (ec) return;

  auto send = [&](const std::string& text) {
    boost::system::error_code writeError;
    net::write(socket, http::make_chunk(net::buffer(text)), writeError);
    return !writeError;
  };
  if (!send("data: " + m_handlers.InitEvent() + "\n\n")) return;

  core::SharedStatus& status = m_handlers.status();
  auto queue = status.Subscribe();
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + m_options.keepAlive;
  // A write that fails means the client has gone; so does a hang-up seen on the socket.
  bool alive = true;
  while (alive && !m_stopping && !clientGone(socket)) {
    const auto wait =
        std::min<Clock::duration>(nextTick - Clock::now(), std::chrono::milliseconds(200));
    if (auto event = queue->ReceiveFor(std::max<Clock::duration>(wait, Clock::duration::zero()))) {
      alive = send("data: " + *event + "\n\n");
    } else if (queue->Closed()) {
      break;
    }
    if (alive && Clock::now() >= nextTick) {
      alive = send(": keepalive\n\n");
      nextTick += m_options.keepAlive;
    }
  }
  status.Unsubscribe(queue);
}

void ControlServer::Impl::startTask(std::function<void()> task) {
  reap();
  auto entry = std::make_unique<Task>();
  Task* raw = entry.get();
  std::lock_guard lock(m_mu);
  raw->thread = std::jthread([raw, task = std::move(task)] {
    task();
    raw->done = true;
  });
  m_tasks.push_back(std::move(entry));
}

void ControlServer::Impl::reap() {
  std::list<std::unique_ptr<Connection>> doneConnections;
  std::list<std::unique_ptr<Task>> doneTasks;
  {
    std::lock_guard lock(m_mu);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      auto next = std::next(it);
      if ((*it)->done) doneConnections.splice(doneConnections.end(), m_connections, it);
      it = next;
    }
    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
      auto next = std::next(it);
      if ((*it)->done) doneTasks.splice(doneTasks.end(), m_tasks, it);
      it = next;
    }
  }
  // Joined here, outside the lock.
}

void ControlServer::Impl::Stop() {
  if (m_stopping.exchange(true)) return;
  if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
  if (m_acceptThread.joinable()) m_acceptThread.join();
  if (m_listenFd >= 0) ::close(m_listenFd);
  m_listenFd = -1;
  std::list<std::unique_ptr<Connection>> connections;
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(m_mu);
    connections.swap(m_connections);
    tasks.swap(m_tasks);
  }
  for (auto& conn : connections) ::shutdown(conn->socket->native_handle(), SHUT_RDWR);
  connections.clear();  // joins every connection thread
  tasks.clear();        // background restarts and stop messages run to their end
}

void ControlServer::Impl::RemoveSocketIfOurs() {
  struct stat st {};
  if (m_path.empty() || ::lstat(m_path.c_str(), &st) != 0) return;
  // A later server may have replaced the path with its own socket: leave that one alone.
  if (st.st_dev == m_dev && st.st_ino == m_ino) ::unlink(m_path.c_str());
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ControlServer::~ControlServer() = default;

Result<std::unique_ptr<ControlServer>> StartControlServer(core::SharedStatus& status,
                                                          core::DeliverFn deliver,
                                                          RestartFunc restart,
                                                          ControlServerOptions options) {
  const std::string path = options.socketPath.empty() ? ControlSocketPath() : options.socketPath;
  if (!options.configureOtel) {
    options.configureOtel = [](std::function<void()> old, const std::string& endpoint,
                               bool insecure, const std::string& serviceName) {
      return telemetry::ConfigureOTEL(old, endpoint, insecure, serviceName);
    };
  }
  auto impl = std::make_unique<ControlServer::Impl>(status, std::move(deliver), std::move(restart),
                                                    std::move(options));
  if (auto listened = impl->Listen(path); !listened) return tl::unexpected(listened.error());
  impl->Serve();
  return std::make_unique<ControlServer>(std::move(impl));
}

void CleanupControlSocket(std::unique_ptr<ControlServer>& server) {
  if (!server) return;
  server->impl().Stop();
  server->impl().RemoveSocketIfOurs();
  server.reset();
}

}  // namespace quorlane::control
