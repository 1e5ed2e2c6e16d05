#include "ui/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ui/terminal_program.hpp"

namespace quorlane::ui {
namespace {

struct Recorded {
  std::vector<std::string> writes;
  InlineRenderer renderer{[this](std::string_view b) { writes.emplace_back(b); }};
};

TEST(InlineRendererTest, RedrawsInPlaceOnlyWhenTheViewChanged) {
  Recorded r;
  r.renderer.Render("ab\ncd", 10, 5);
  r.renderer.Render("ab\ncd", 10, 5);  // unchanged: nothing written
  r.renderer.Render("ab\nxy\nz", 10, 5);
  r.renderer.Render("one", 10, 5);  // shorter: the rest of the old frame is cleared
  ASSERT_EQ(r.writes.size(), 3u);
  EXPECT_EQ(r.writes[0], "\rab\x1b[K\r\ncd\x1b[K");
  EXPECT_EQ(r.writes[1], "\r\x1b[1Aab\x1b[K\r\nxy\x1b[K\r\nz\x1b[K");
  EXPECT_EQ(r.writes[2], "\r\x1b[2Aone\x1b[K\x1b[J");
  r.renderer.Finish();
  EXPECT_EQ(r.writes.back(), "\r\n");
}

TEST(InlineRendererTest, CutsToTheWindowAndRepaintsAfterAResize) {
  Recorded r;
  // Three lines in a two-line window keep the last two; a line as wide as the window gets
  // no erase, which would wipe its last character.
  r.renderer.Render("top\nabcdef\nxyz", 4, 2);
  ASSERT_EQ(r.writes.size(), 1u);
  EXPECT_EQ(r.writes[0], "\rabcd\r\nxyz\x1b[K");
  r.renderer.Render("top\nabcdef\nxyz", 6, 2);
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[1], "\x1b[H\x1b[2Jabcdef\r\nxyz\x1b[K");
}

// Terminal settings of the pty after a child that took it over died of the given signal.
struct termios settingsAfterChildDies(int sig) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Terminal terminal(slave, slave);
    if (!terminal.Raw()) _exit(3);
    raise(sig);
    _exit(4);
  }
  int status = 0;
  // Drain the child's output so it never blocks on a full pty.
  char buffer[256];
  while (waitpid(pid, &status, WNOHANG) == 0) {
    struct pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) (void)!read(master, buffer, sizeof buffer);
  }
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), sig);
  }
  struct termios settings {};
  tcgetattr(slave, &settings);
  close(master);
  close(slave);
  return settings;
}

TEST(TerminalTest, RawModeIsUndoneWhenTheProcessDiesOfASignal) {
  for (int sig : {SIGSEGV, SIGABRT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const struct termios settings = settingsAfterChildDies(sig);
    EXPECT_TRUE(settings.c_lflag & ECHO);
    EXPECT_TRUE(settings.c_lflag & ICANON);
    EXPECT_TRUE(settings.c_lflag & ISIG);
  }
}

// What the crash reporter of a child saw, written to a pipe: "signal first-frame".
int g_reportFd = -1;

void writeNumber(unsigned long value, int base) {
  char text[32];
  int n = 0;
  do {
    text[n++] = "0123456789abcdef"[value % static_cast<unsigned>(base)];
    value /= static_cast<unsigned>(base);
  } while (value != 0);
  while (n > 0) (void)!write(g_reportFd, &text[--n], 1);
}

void recordCrash(int sig, void* const* frames, int count) {
  writeNumber(static_cast<unsigned long>(sig), 10);
  (void)!write(g_reportFd, " ", 1);
  writeNumber(count > 0 ? reinterpret_cast<unsigned long>(frames[0]) : 0, 16);
  _exit(7);
}

volatile int g_depth = 0;
[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  g_depth = depth;
  if (g_depth >= 0) return overflow(depth + 1) + pad[0];
  return 0;
}

int* volatile g_null = nullptr;
[[gnu::noinline]] void writeThroughNull() {
  *g_null = 1;
}

struct CrashReport {
  std::string report;  // "signal first-frame" as the reporter wrote it
  std::string screen;  // what the pty received
  struct termios settings {};
  int status = 0;
};

CrashReport crashInChild(void (*crash)()) {
  CrashReport result;
  int master = -1, slave = -1, pipeFds[2];
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(master);
    close(pipeFds[0]);
    g_reportFd = pipeFds[1];
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Terminal terminal(slave, slave);
    if (!terminal.Raw()) _exit(3);
    SetCrashReporter(recordCrash);
    crash();
    _exit(4);
  }
  close(pipeFds[1]);
  char buffer[256];
  while (waitpid(pid, &result.status, WNOHANG) == 0) {
    struct pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) {
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) result.screen.append(buffer, static_cast<size_t>(n));
    }
  }
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
    result.report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  tcgetattr(slave, &result.settings);
  close(master);
  close(slave);
  return result;
}

TEST(TerminalTest, StackOverflowIsReportedAndTheTerminalRestored) {
  const CrashReport crash = crashInChild([] { (void)overflow(0); });
  ASSERT_TRUE(WIFEXITED(crash.status)) << "the handler never ran: died of signal "
                                       << (WIFSIGNALED(crash.status) ? WTERMSIG(crash.status) : 0);
  EXPECT_EQ(WEXITSTATUS(crash.status), 7);
  EXPECT_EQ(crash.report.substr(0, crash.report.find(' ')), std::to_string(SIGSEGV));
  EXPECT_NE(crash.screen.find("\x1b[?25h"), std::string::npos);
  EXPECT_TRUE(crash.settings.c_lflag & ECHO);
  EXPECT_TRUE(crash.settings.c_lflag & ICANON);
}

TEST(TerminalTest, CrashReportBeginsWhereTheFaultHappened) {
  const CrashReport crash = crashInChild(writeThroughNull);
  ASSERT_TRUE(WIFEXITED(crash.status) && WEXITSTATUS(crash.status) == 7) << crash.report;
  const auto blank = crash.report.find(' ');
  ASSERT_NE(blank, std::string::npos);
  const unsigned long first = std::stoul(crash.report.substr(blank + 1), nullptr, 16);
  const auto fn = reinterpret_cast<unsigned long>(&writeThroughNull);
  EXPECT_GE(first, fn);
  EXPECT_LT(first, fn + 64) << std::hex << first << " is not in writeThroughNull at " << fn;
}

using PaneMsg = std::variant<KeyMsg, WindowSizeMsg>;

// A pane whose update fails on the first key.
class ThrowingPane : public Model<PaneMsg> {
 public:
  Cmd<PaneMsg> Update(PaneMsg msg) override {
    if (std::holds_alternative<KeyMsg>(msg)) throw std::runtime_error("bad key");
    return {};
  }
};

// The key reader must not wait for a loop that a failure has ended: the failure reaches
// the caller, which reports it.
TEST(TerminalTest, FailureWhileAKeyIsHandedInReachesTheCaller) {
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(keys[1]);
    const int null = open("/dev/null", O_WRONLY);
    ThrowingPane pane;
    try {
      (void)RunInTerminal(pane, {.in_fd = keys[0], .out_fd = null});
    } catch (const std::runtime_error&) {
      _exit(5);
    }
    _exit(6);
  }
  close(keys[0]);
  const auto oldPipe = signal(SIGPIPE, SIG_IGN);  // the child may be gone before we finish
  // Keys keep coming, so the reader is likely waiting to hand one in when the first fails.
  for (int i = 0; i < 64; ++i) (void)!write(keys[1], "abcdefgh", 8);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(10000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(keys[1]);
  signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(ended) << "the pane hung after the failure";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(TerminalTest, RawModeLastsAsLongAsTheTerminalObject) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios settings {};
  {
    Terminal terminal(slave, slave);
    ASSERT_TRUE(terminal.Raw());
    tcgetattr(slave, &settings);
    EXPECT_FALSE(settings.c_lflag & (ECHO | ICANON | ISIG));
  }
  tcgetattr(slave, &settings);
  EXPECT_TRUE(settings.c_lflag & ECHO);
  EXPECT_TRUE(settings.c_lflag & ICANON);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace quorlane::ui
