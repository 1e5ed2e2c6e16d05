/*
 * Runs one terminal client: the first message must be a JSON hello whose sizes start the command
 * on a pty, and later messages carry input, resizes, pause and resume. A coroutine forwards pty
 * output as frames of type '0' until it is paused, the pty fails or the child exits. The server's
 * SIGCHLD handler calls OnChildExit, which either cancels that reader so it can finish, or drains
 * the pty and finishes itself. finish closes the socket only once: with 1000 when the command
 * exited with status 0, otherwise 1006.
 */
#include "ttyd/tty_session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace quorlane::tools::ttyd {

namespace {

// Closes every inherited descriptor above stderr, so children (a tmux server started from a
// session, say) never keep the listening socket or other clients' ptys open.
void closeInheritedFds() {
  // close_range closes every descriptor from 3 up in one call; if it fails, each descriptor up to
  // the open-file limit is closed in turn, using 1024 when the limit is unknown.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

// Falls back for a non-object, a missing key or a value that is not a number.
int jsonIntOr(const nlohmann::json& object, const char* key, int fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<int>();
}

}  // namespace

TtySession::TtySession(std::shared_ptr<WsPeer> peer, const ServerOptions& options,
                       ChildTable& children)
    : m_peer(std::move(peer)),
      m_options(options),
      m_children(children),
      m_pty(m_peer->ws().get_executor()) {}

TtySession::~TtySession() {
  beast::error_code ignored;
  m_pty.close(ignored);
}

asio::awaitable<void> TtySession::Run() {
  // Holds a reference to the session for as long as the coroutine runs.
  auto self = shared_from_this();
  auto& ws = m_peer->ws();
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Until spawn sets m_pid, the only message expected is the hello.
    if (m_pid < 0) {
      // Nothing but the JSON hello may come first; anything else drops the client.
      if (message.empty() || message[0] != '{') {
        m_peer->Drop();
        break;
      }
      auto hello = nlohmann::json::parse(message, nullptr, false);
      // Hello text that does not parse as JSON still starts the command, at 80x24.
      if (!spawn(jsonIntOr(hello, "columns", 80), jsonIntOr(hello, "rows", 24))) {
        m_peer->Close(1011, "cannot start command");
        break;
      }
      continue;
    }
    handleMessage(message);
  }
  // If the client left while the command is still running, the child gets SIGHUP; its exit later
  // reaches OnChildExit.
  if (!m_exited) HangUp();
  beast::error_code ignored;
  m_pty.close(ignored);
}

bool TtySession::spawn(int columns, int rows) {
  // Sizes of zero or below fall back to 80 columns and 24 rows.
  m_columns = columns > 0 ? columns : 80;
  m_rows = rows > 0 ? rows : 24;
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(m_columns);
  size.ws_row = static_cast<unsigned short>(m_rows);
  std::vector<char*> argv;
  for (const auto& arg : m_options.command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    closeInheritedFds();
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("TERM", "xterm-256color", 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  m_pid = pid;
  // Registering the pid lets the SIGCHLD handler route the exit to this session.
  m_children[pid] = weak_from_this();
  m_pty.assign(master);
  // The title (type '1') and preferences (type '2') are sent before any output.
  m_peer->SendBinary("1" + m_options.title);
  m_peer->SendBinary("2" + m_options.preferences);
  startReading();
  return true;
}

void TtySession::handleMessage(const std::string& message) {
  if (message.empty()) return;
  switch (message[0]) {
    case '0': {
      // Read-only unless started with -W: input is dropped without a word.
      if (!m_options.writable || !m_pty.is_open() || message.size() < 2) return;
      beast::error_code ignored;
      asio::write(m_pty, asio::buffer(message.data() + 1, message.size() - 1), ignored);
      return;
    }
    case '1':
      resize(message.substr(1));
      return;
    case '2':
      m_paused = true;
      return;
    case '3':
      m_paused = false;
      // A reader is started only when none is running and the pty can still deliver output.
      if (!m_reading && !m_ptyDone && !m_finished) startReading();
      return;
    default:
      return;  // the hello again, or a type this server does not know
  }
}

// Keys missing from the message keep the previous size.
void TtySession::resize(const std::string& json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  m_columns = jsonIntOr(value, "columns", m_columns);
  m_rows = jsonIntOr(value, "rows", m_rows);
  if (!m_pty.is_open() || m_columns <= 0 || m_rows <= 0) return;
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(m_columns);
  size.ws_row = static_cast<unsigned short>(m_rows);
  ::ioctl(m_pty.native_handle(), TIOCSWINSZ, &size);
}

void TtySession::startReading() {
  m_reading = true;
  asio::co_spawn(m_pty.get_executor(), readPty(), asio::detached);
}

asio::awaitable<void> TtySession::readPty() {
  auto self = shared_from_this();
  std::array<char, 8192> chunk;
  // Pause is checked between reads, so it takes effect only after the read in progress returns.
  while (!m_finished && !m_paused) {
    beast::error_code ec;
    std::size_t n = co_await m_pty.async_read_some(asio::buffer(chunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) m_peer->SendBinary("0" + std::string(chunk.data(), n));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      // EIO: every holder of the pty's other side is gone.
      m_ptyDone = true;
      break;
    }
    if (m_exited) break;
  }
  m_reading = false;
  // When the loop ended through a pause or a pty error with the child still running, OnChildExit
  // finishes the session later.
  if (m_exited && !m_finished) {
    drainPtyNow();
    finish();
  }
}

// Reads without blocking until no output is left (0, an error or EAGAIN), so output written just
// before the exit still reaches the client.
void TtySession::drainPtyNow() {
  if (!m_pty.is_open() || m_ptyDone) return;
  int fd = m_pty.native_handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::array<char, 8192> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    m_peer->SendBinary("0" + std::string(chunk.data(), static_cast<std::size_t>(n)));
  }
}

void TtySession::OnChildExit(int wait_status) {
  m_exited = true;
  m_status = wait_status;
  if (m_reading) {
    // The reader wakes up, sends what it got and finishes.
    beast::error_code ignored;
    m_pty.cancel(ignored);
    return;
  }
  drainPtyNow();
  finish();
}

void TtySession::HangUp() {
  if (m_pid > 0 && !m_exited) ::kill(m_pid, SIGHUP);
}

void TtySession::finish() {
  if (m_finished) return;
  m_finished = true;
  // exit(0) gives 1000; a nonzero exit or death by a signal gives 1006.
  bool clean = WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
  m_peer->Close(clean ? 1000 : 1006);
  beast::error_code ignored;
  m_pty.close(ignored);
}

}  // namespace quorlane::tools::ttyd
