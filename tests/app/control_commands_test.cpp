// stop-broadcast, viewers and cycle-agent: their pure parts as tables, and the real
// executable against a real control server and a private tmux.

#include "app/control_commands.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "control/control_server.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::app {
namespace {

// Each case gives the arguments and the message and conclusion they must yield. Both
// "--name=value" and "--name value" are accepted, and a later occurrence replaces an earlier one
// ("a" then "b" gives "b"). Unknown words such as "stray" are skipped, and near names such as
// "--messages" or "-message" never match. "--conclusion=x=y" splits at the first '=', giving
// "x=y".
TEST(ControlCommandsTest, StopBroadcastOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string message, conclusion;
  };
  const std::vector<Case> cases = {
      {{"--message=done", "--conclusion", "success"}, "done", "success"},
      {{"--message", "a", "--message=b"}, "b", ""},
      {{"--conclusion=x=y", "stray", "--message"}, "", "x=y"},  // value-less last option ignored
      {{"--messages=z", "--message=", "-message", "q"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // Prints the argument vector so a failing row can be told apart from the others.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto options = ParseStopBroadcastArgs(c.args);
    EXPECT_EQ(options.message, c.message);
    EXPECT_EQ(options.conclusion, c.conclusion);
  }
}

// Each listing line is "index name flag", where flag 1 marks the current window. Windows named
// info, help and control are never chosen. Next or prev moves among the remaining windows and
// wraps at either end. With no agent window, the result is nullopt.
TEST(ControlCommandsTest, CycleAgentSkipsSideWindowsAndWraps) {
  // The current window is 4 (a3), so next wraps to 1 (main), skipping info and help, and prev
  // gives 3.
  const std::string agents = "0 info 0\n1 main 0\n2 help 0\n3 a2 0\n4 a3 1\n";
  // Here info is current and is not an agent, so next lands on the first agent, 1, and prev on the
  // last, 4.
  const std::string on_info = "0 info 1\n1 main 0\n3 a2 0\n4 a3 0";
  struct Case {
    std::string name, listing;
    bool next;
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      {"next wraps to the first agent", agents, true, 1},
      {"prev takes the agent before", agents, false, 3},
      {"next from a side window", on_info, true, 1},
      {"prev from a side window", on_info, false, 4},
      {"side windows only", "0 info 1\n1 help 0\n2 control 0", true, std::nullopt},
      {"malformed lines skipped", "x main 1\n5 lonely\n\n7 real 1", true, 7},
      {"name with spaces: the rest is not the flag", "1 my agent 1\n2 b 0", true, 1},
      {"empty listing", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CycleAgentTarget(c.listing, c.next), c.want);
  }
}

// Runs the binary named by QUORLANE_BIN with the given environment plus the test's own PATH. If
// Run itself fails, the failure is recorded and an empty RunResult is returned, so the caller's
// checks fail instead of reading an error.
RunResult runQuorlane(const std::vector<std::string>& args, std::vector<std::string> env) {
  RunOptions o;
  o.argv = {std::getenv("QUORLANE_BIN")};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  env.push_back("PATH=" + std::string(std::getenv("PATH")));
  o.env = env;
  o.timeout = std::chrono::seconds(15);
  auto r = Run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : RunResult{};
}

// QUORLANE_HOME is set both in this process and in env() for children. Because of that, the
// in-process server, ControlSocketPath() and the spawned executable all resolve the same socket
// under the temporary home.
class ControlCommandsE2ETest : public ::testing::Test {
 protected:
  testing::TempDir m_home;
  testing::ScopedEnv m_quorlaneHome{"QUORLANE_HOME", m_home.path()};
  std::vector<std::string> env() const {
    return {"HOME=" + m_home.path(), "QUORLANE_HOME=" + m_home.path()};
  }
};

TEST_F(ControlCommandsE2ETest, StopBroadcastAndViewersTalkToTheOrchestrator) {
  core::SharedStatus status;
  status.Viewers = 3;
  std::mutex mu;
  std::vector<core::ControlStopMsg> stops;
  // The handler runs on the server's own thread, so stops is guarded by mu. It returns true for
  // every message, stops and others alike.
  auto server = control::StartControlServer(
      status,
      [&](core::UiMsg msg) {
        if (auto* stop = std::get_if<core::ControlStopMsg>(&msg)) {
          std::lock_guard lock(mu);
          stops.push_back(*stop);
        }
        return true;
      },
      nullptr);
  ASSERT_TRUE(server) << server.error().message;

  auto viewers = runQuorlane({"viewers"}, env());
  EXPECT_EQ(viewers.exit_code, 0);
  // "viewers" prints the count from the served SharedStatus, with no trailing newline.
  EXPECT_EQ(viewers.out, "3");

  auto stop = runQuorlane({"stop-broadcast", "--message=done", "--conclusion", "success"}, env());
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.out.ends_with("\n")) << stop.out;
  EXPECT_GT(stop.out.size(), 1u);
  // The API acknowledges at once and hands the stop to the loop on a task of its own.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !stops.empty();
      },
      std::chrono::seconds(5)));
  // The lock is kept to the end of the test so the handler cannot append while stops is being
  // checked.
  std::lock_guard lock(mu);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Message, "done");
  EXPECT_EQ(stops[0].Conclusion, "success");
}

// With no server, stop-broadcast fails with a hint naming the socket path, while viewers reports 0
// and still succeeds.
TEST_F(ControlCommandsE2ETest, WithoutAnOrchestrator) {
  const std::string socket = control::ControlSocketPath();
  auto missing = runQuorlane({"stop-broadcast"}, env());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "error: quorlane control socket not found at " + socket + "\nIs quorlane running?\n");
  EXPECT_EQ(missing.out, "");

  auto viewers = runQuorlane({"viewers"}, env());
  EXPECT_EQ(viewers.exit_code, 0);
  EXPECT_EQ(viewers.out, "0");

  // A socket file left behind by an orchestrator that is gone.
  std::filesystem::create_directories(socket.substr(0, socket.rfind('/')));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto stale = runQuorlane({"stop-broadcast", "--message", "bye"}, env());
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_TRUE(
      stale.err.starts_with("error: failed to send stop-broadcast: control server "
                            "unavailable"))
      << stale.err;
}

// The windows are named like an agent session. "new-window -d" keeps window 0 current while they
// are made, and each step first selects its starting window.
TEST_F(ControlCommandsE2ETest, CycleAgentSelectsWindowsInTmux) {
  testing::PrivateTmux tmux;
  ASSERT_TRUE(tmux.NewSession("quorlane-ab12cd34", "sleep 600"));
  tmux.Tmux({"rename-window", "-t", "quorlane-ab12cd34:0", "info"});
  for (const char* name : {"main", "help", "a2", "a3"}) {
    tmux.Tmux({"new-window", "-d", "-t", "quorlane-ab12cd34:", "-n", name, "sleep 600"});
  }
  auto active = [&] {
    return Trim(
        tmux.Tmux({"display-message", "-p", "-t", "quorlane-ab12cd34", "#{window_index}"}).out);
  };
  // Points the child at the private tmux server rather than at any tmux of the user.
  std::vector<std::string> childEnv = tmux.Env();
  struct Step {
    std::string from, direction, want;
  };
  // Windows: 0 info, 1 main, 2 help, 3 a2, 4 a3.
  const std::vector<Step> steps = {
      {"4", "next", "1"}, {"4", "prev", "3"}, {"0", "next", "1"},
      {"0", "prev", "4"}, {"1", "next", "3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.from + " " + s.direction);
    tmux.Tmux({"select-window", "-t", "quorlane-ab12cd34:" + s.from});
    auto r = runQuorlane({"cycle-agent", s.direction}, childEnv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(active(), s.want);
  }
  auto bad = runQuorlane({"cycle-agent", "up"}, childEnv);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "direction must be next or prev\n");
  auto none = runQuorlane({"cycle-agent"}, childEnv);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "usage: quorlane cycle-agent next|prev\n");
}

}  // namespace
}  // namespace quorlane::app
