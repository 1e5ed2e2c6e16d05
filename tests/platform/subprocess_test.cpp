#include "platform/subprocess.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/format.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane {
namespace {

using namespace std::chrono_literals;

RunOptions sh(const std::string& script) {
  RunOptions o;
  o.argv = {"sh", "-c", script};
  o.timeout = 10s;
  return o;
}

TEST(SubprocessTest, CapturesOutputsAndStatus) {
  auto r = quorlane::Run(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->ok());

  auto o = sh("echo a; echo b >&2");
  o.combine_output = true;
  r = quorlane::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a\nb\n");
}

TEST(SubprocessTest, EnvironmentDirectoryAndInput) {
  testing::TempDir dir;
  auto o = sh("pwd; echo \"$ONLY\"; cat");
  o.env = std::vector<std::string>{"ONLY=value", "PATH=/usr/bin:/bin"};
  o.cwd = dir.path();
  o.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
  auto r = quorlane::Run(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.substr(0, dir.path().size() + 7), dir.path() + "\nvalue\n");
  EXPECT_EQ(r->out.size(), dir.path().size() + 7 + 200000);
}

TEST(SubprocessTest, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  // The grandchild would write its file after 2 s if it survived the kill.
  auto o = sh("(sleep 2; touch " + dir.file("survived") + ") & sleep 30");
  o.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = quorlane::Run(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::sleep(3);
  EXPECT_FALSE(std::ifstream(dir.file("survived")).good());
}

TEST(SubprocessTest, SignalledChild) {
  auto r = quorlane::Run(sh("kill -TERM $$"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(SubprocessTest, StartFailuresAreErrors) {
  RunOptions o;
  o.argv = {"definitely-not-a-program-here"};
  auto r = quorlane::Run(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "exec: \"definitely-not-a-program-here\": executable file not found in $PATH");

  o.argv = {"true"};
  o.cwd = "/nonexistent/dir";
  r = quorlane::Run(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/dir"), std::string::npos);
}

TEST(SubprocessTest, RunCheckedCarriesLastLine) {
  auto r = quorlane::RunChecked(sh("echo first >&2; echo 'no such session' >&2; exit 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exit status 1: no such session");
}

TEST(SubprocessTest, BackgroundGrandchildDoesNotHoldTheCall) {
  // A daemon that keeps our pipes open must not make the call wait for it.
  const auto start = std::chrono::steady_clock::now();
  auto r = quorlane::Run(sh("sleep 5 & echo done"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SubprocessTest, OurDescriptorsDoNotLeakIntoChildren) {
  const int leaked = ::dup(2);  // inheritable, like a socket opened without SOCK_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto r = quorlane::Run(sh("ls /proc/self/fd"));
  ::close(leaked);
  ASSERT_TRUE(r);
  for (const auto& fd : Split(Trim(r->out), '\n')) {
    EXPECT_NE(fd, std::to_string(leaked));
  }
}

// A detached server is named by pid and start time; a signal for a pid that has since
// passed to another process (here: a wrong start time) reaches nobody.
TEST(SubprocessTest, SignalsReachOnlyTheProcessThatWasStarted) {
  RunOptions o;
  o.argv = {"sleep", "600"};
  auto started = StartDetached(o);
  ASSERT_TRUE(started) << started.error().message;
  const int pid = started->pid;
  ASSERT_GT(started->startTime, 0u);
  EXPECT_EQ(started->startTime, ProcessStartTime(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "not a child of ours";

  EXPECT_FALSE(SignalProcess(pid, started->startTime + 1, SIGKILL));
  EXPECT_FALSE(SignalProcess(pid, 0, SIGKILL));
  EXPECT_TRUE(testing::ProcessRunning(pid));
  EXPECT_TRUE(SignalProcess(pid, started->startTime, SIGKILL));
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRunning(pid); }, 10s));

  o.argv = {"/nonexistent/server"};
  EXPECT_FALSE(StartDetached(o));
}

// Clock ticks since boot, the unit of a process's start time.
uint64_t ticksSinceBoot() {
  const std::string uptime = testing::ReadWholeFile("/proc/uptime");
  return static_cast<uint64_t>(std::stod(uptime) * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST(SubprocessTest, StartTimeOfACommandNameWithBlanksAndParentheses) {
  testing::TempDir dir;
  const std::string odd = dir.file("a) b (c");
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  RunOptions o;
  o.argv = {odd, "600"};
  const uint64_t before = ticksSinceBoot();
  auto started = StartDetached(o);
  const uint64_t after = ticksSinceBoot();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_GE(started->startTime + 1, before);
  EXPECT_LE(started->startTime, after + 1);
  EXPECT_TRUE(SignalProcess(started->pid, started->startTime, SIGKILL));
}

}  // namespace
}  // namespace quorlane
