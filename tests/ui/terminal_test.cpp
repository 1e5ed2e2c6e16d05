#include "ui/terminal.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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
