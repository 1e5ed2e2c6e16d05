#include "ui/terminal.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ucontext.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ui/style.hpp"

namespace quorlane::ui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// State read by the signal handlers; set up before the handlers are installed.
struct termios g_saved;
volatile sig_atomic_t g_rawActive = 0;
int g_termFd = -1;
int g_outFd = -1;
int g_resizePipe[2] = {-1, -1};
std::atomic<CrashReporter> g_reporter{nullptr};

// The crash handler's own stack (untouched, so free, until a signal uses it), and the call
// stack it takes.
alignas(16) char g_altStack[64 * 1024];
stack_t g_oldAltStack;
void* g_frames[64];

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array kEndSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction g_oldActions[NSIG];

bool isCrashSignal(int sig) {
  for (int s : kCrashSignals) {
    if (s == sig) return true;
  }
  return false;
}

void restoreTerminalFromSignal() {
  if (g_rawActive) {
    tcsetattr(g_termFd, TCSANOW, &g_saved);
    g_rawActive = 0;
  }
  if (g_outFd >= 0) {
    static const char kRestore[] = "\x1b[?25h\r\n";
    ssize_t ignored = write(g_outFd, kRestore, sizeof(kRestore) - 1);
    (void)ignored;
  }
}

// The instruction the signal interrupted.
void* faultAddress(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void onFatalSignal(int sig, siginfo_t*, void* context) {
  const int savedErrno = errno;
  // The stack first, before anything else runs: the frames of this handler are dropped so
  // the report begins where the failure happened.
  int count = 0, first = 0;
  if (isCrashSignal(sig)) {
    count = backtrace(g_frames, static_cast<int>(std::size(g_frames)));
    const void* fault = faultAddress(context);
    for (int i = 0; fault != nullptr && i < count; ++i) {
      if (g_frames[i] == fault) {
        first = i;
        break;
      }
    }
  }
  restoreTerminalFromSignal();
  if (isCrashSignal(sig)) {
    if (CrashReporter reporter = g_reporter.load()) reporter(sig, g_frames + first, count - first);
  }
  // Let the signal do what it would have done without us.
  signal(sig, SIG_DFL);
  errno = savedErrno;
  raise(sig);
}

void onResize(int) {
  const int savedErrno = errno;
  if (g_resizePipe[1] >= 0) {
    const char byte = 'w';
    ssize_t ignored = write(g_resizePipe[1], &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, &g_oldActions[sig]);
}

void installFatal(int sig) {
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  sigaction(sig, &action, &g_oldActions[sig]);
}

void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

void closePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

void drainFd(int fd) {
  char buffer[64];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

void SetCrashReporter(CrashReporter reporter) {
  // The first backtrace loads the unwinder, which allocates: never inside the handler.
  void* frame[1];
  (void)backtrace(frame, 1);
  g_reporter.store(reporter);
}

Terminal::Terminal(int in_fd, int out_fd) : m_in(in_fd), m_out(out_fd) {
  g_outFd = out_fd;
  makePipe(g_resizePipe);
  struct termios current;
  if (tcgetattr(in_fd, &current) == 0) {
    g_saved = current;
    g_termFd = in_fd;
    // No echo, no line editing, no signals from keys (ctrl+c arrives as a key), no flow
    // control; output processing stays on.
    current.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | INLCR | IGNCR | ISTRIP | BRKINT);
    current.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
    current.c_cc[VMIN] = 1;
    current.c_cc[VTIME] = 0;
    if (tcsetattr(in_fd, TCSANOW, &current) == 0) {
      m_raw = true;
      g_rawActive = 1;
    }
  }
  stack_t own{};
  own.ss_sp = g_altStack;
  own.ss_size = sizeof g_altStack;
  sigaltstack(&own, &g_oldAltStack);
  for (int sig : kCrashSignals) installFatal(sig);
  for (int sig : kEndSignals) installFatal(sig);
  install(SIGWINCH, onResize);
  Write(kHideCursor);
}

Terminal::~Terminal() {
  for (int sig : kCrashSignals) sigaction(sig, &g_oldActions[sig], nullptr);
  for (int sig : kEndSignals) sigaction(sig, &g_oldActions[sig], nullptr);
  sigaction(SIGWINCH, &g_oldActions[SIGWINCH], nullptr);
  sigaltstack(&g_oldAltStack, nullptr);
  if (m_raw) {
    tcsetattr(m_in, TCSANOW, &g_saved);
    g_rawActive = 0;
  }
  Write(kShowCursor);
  g_outFd = -1;
  closePipe(g_resizePipe);
}

int Terminal::ResizeFd() const {
  return g_resizePipe[0];
}

WindowSizeMsg Terminal::Size() const {
  struct winsize ws {};
  for (int fd : {m_out, m_in}) {
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return {ws.ws_col, ws.ws_row};
  }
  WindowSizeMsg size{80, 24};
  if (const char* c = std::getenv("COLUMNS"); c && std::atoi(c) > 0) size.Width = std::atoi(c);
  if (const char* l = std::getenv("LINES"); l && std::atoi(l) > 0) size.Height = std::atoi(l);
  return size;
}

void Terminal::Write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = write(m_out, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

InputReader::InputReader(const Terminal& terminal, KeyFn on_key, SizeFn on_size)
    : m_terminal(terminal), m_onKey(std::move(on_key)), m_onSize(std::move(on_size)) {
  makePipe(m_wake);
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

InputReader::~InputReader() {
  Stop();
  if (m_thread.joinable()) m_thread.join();
  closePipe(m_wake);
}

void InputReader::Stop() {
  m_thread.request_stop();
  if (m_wake[1] >= 0) {
    const char byte = 's';
    ssize_t ignored = write(m_wake[1], &byte, 1);
    (void)ignored;
  }
}

void InputReader::run(std::stop_token stop) {
  if (!m_onSize(m_terminal.Size())) return;
  KeyDecoder decoder;
  bool inputOpen = true;
  auto deliver = [&](const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      if (!m_onKey(key)) return false;
    }
    return true;
  };
  while (!stop.stop_requested()) {
    struct pollfd fds[3] = {{inputOpen ? m_terminal.InFd() : -1, POLLIN, 0},
                            {m_terminal.ResizeFd(), POLLIN, 0},
                            {m_wake[0], POLLIN, 0}};
    const int timeout = decoder.Pending() ? decoder.WaitMs() : -1;
    const int ready = poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.stop_requested() || (fds[2].revents & POLLIN)) return;
    if (ready == 0) {  // a lone ESC stayed alone: it was the Escape key
      if (!deliver(decoder.Flush())) return;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      drainFd(m_terminal.ResizeFd());
      if (!m_onSize(m_terminal.Size())) return;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = read(m_terminal.InFd(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        inputOpen = false;  // no more keys; sizes and the program go on
        continue;
      }
      if (!deliver(decoder.Push(std::string_view(buffer, static_cast<size_t>(n))))) return;
    }
  }
}

void InlineRenderer::Render(const std::string& view, int width, int height) {
  const bool resized = width != m_lastWidth || height != m_lastHeight;
  if (m_started && !resized && view == m_lastView) return;
  std::vector<std::string> lines = splitLines(view);
  if (height > 0 && lines.size() > static_cast<size_t>(height)) {
    lines.erase(lines.begin(), lines.end() - height);
  }
  std::string out;
  if (m_started && resized) {
    // Lines of the old frame may have wrapped at the old width, so counting them back is
    // unreliable: start again from the top of the pane.
    out += "\x1b[H\x1b[2J";
  } else if (m_lastLines > 1) {
    out += "\r\x1b[" + std::to_string(m_lastLines - 1) + "A";
  } else {
    out += "\r";
  }
  bool full = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = width > 0 ? TruncateToWidth(lines[i], width) : lines[i];
    full = width > 0 && DisplayWidth(line) >= width;
    out += line;
    // Erasing at the last column would wipe that column's character, so full lines skip it.
    if (!full) out += "\x1b[K";
    if (i + 1 < lines.size()) out += "\r\n";
  }
  if (!resized && lines.size() < static_cast<size_t>(m_lastLines)) {
    // Clear what the previous, taller frame left below, without touching the last line.
    out += full ? "\x1b[B\r\x1b[J\x1b[A" : "\x1b[J";
  }
  m_write(out);
  m_lastView = view;
  m_lastWidth = width;
  m_lastHeight = height;
  m_lastLines = static_cast<int>(lines.size());
  m_started = true;
}

void InlineRenderer::Finish() {
  if (m_started) m_write("\r\n");
}

}  // namespace quorlane::ui
