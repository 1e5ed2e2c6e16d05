#include "panes/fkeybar.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_control.hpp"
#include "panes/bar_model.hpp"
#include "platform/format.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::panes {
namespace {

using quorlane::testing::PrivateTmux;
using quorlane::testing::ScopedEnv;
using quorlane::testing::TempDir;

TEST(FKeyBarArgsTest, ChoosesThePane) {
  struct Case {
    std::vector<std::string> args;
    FKeyBarOptions want;
  };
  const Case cases[] = {
      {{}, {PaneKind::kBar, ""}},
      {{"--session-id", "ab12cd34"}, {PaneKind::kBar, "ab12cd34"}},
      {{"--info"}, {PaneKind::kInfo, ""}},
      {{"--menu", "--session-id", "s1"}, {PaneKind::kInfo, "s1"}},
      {{"--info", "--help-screen"}, {PaneKind::kHelp, ""}},
      {{"--help-screen", "--info"}, {PaneKind::kHelp, ""}},
      {{"--session-id"}, {PaneKind::kBar, ""}},  // a trailing option without value is ignored
      {{"--info", "--session-id"}, {PaneKind::kInfo, ""}},
      {{"--verbose", "x", "--info"}, {PaneKind::kInfo, ""}},
      {{"--session-id", "--info"}, {PaneKind::kBar, "--info"}},  // the value is taken as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    EXPECT_EQ(ParseFKeyBarArgs(c.args), c.want);
  }
}

TEST(FKeyBarArgsTest, VSCodeVariantNeedsTheExactName) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{"vscode", true}, Case{"vscode-insiders", false}, Case{"VSCODE", false},
                        Case{"", false}, Case{"iTerm.app", false}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("TERM_PROGRAM", c.value);
    EXPECT_EQ(VSCodeVariant(), c.want);
  }
}

}  // namespace

namespace testing {
// Polls until ready() holds, for at most 10 seconds.
bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}
}  // namespace testing

namespace {

// The real executable in a tmux pane of a private server.
class FKeyBarTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUORLANE_BIN");
    if (!bin || !*bin) GTEST_SKIP() << "QUORLANE_BIN is not set";
    m_bin = bin;
  }

  // A shell command line that runs the pane and then reports its exit status and whether
  // the terminal got its line editing and echo back.
  std::string paneCommand(const std::string& args) const {
    return "env QUORLANE_HOME=" + ShellQuote(home.path()) + " TERM_PROGRAM= " + ShellQuote(m_bin) +
           " fkeybar " + args + " 2>" + ShellQuote(home.file("stderr")) +
           "; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e "
           "-echo | tr '\\n' ' '; echo; sleep 60";
  }

  std::string stderrText() const {
    std::ifstream in(home.file("stderr"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void expectText(const std::string& target, const std::string& text) {
    std::string screen;
    EXPECT_TRUE(tmux.WaitForText(target, text, std::chrono::seconds(10), &screen))
        << "waiting for \"" << text << "\"; screen:\n"
        << screen << "\nstderr:\n"
        << stderrText();
  }

  TempDir home;
  PrivateTmux tmux;
  std::string m_bin;
};

TEST_F(FKeyBarTmuxTest, HelpScreenDrawsAndQuitsWithQ) {
  ASSERT_TRUE(tmux.NewSession("help", paneCommand("--help-screen"), 90, 50));
  expectText("help", "Keyboard Reference");
  expectText("help", "F9   This help screen");
  const std::string screen = tmux.Capture("help");
  EXPECT_NE(screen.find(" F1 Info  F9 Help  F10 Stop"), std::string::npos) << screen;
  // A smaller window reaches the pane as a new size: the text no longer fits, so the top
  // lines go and the legend stays at the bottom.
  tmux.Tmux({"resize-window", "-t", "help", "-x", "90", "-y", "30"});
  std::string resized;
  EXPECT_TRUE(testing::WaitFor([&] {
    resized = tmux.Capture("help");
    // Redrawn for 30 rows: no filler lines before the legend, and the view's last 30 lines
    // begin at the tmux heading (tmux alone would keep the old bottom rows instead).
    return resized.find("Keyboard Reference") == std::string::npos &&
           resized.find("tmux Essentials") != std::string::npos &&
           resized.find("for verbose logging\n F1 Info  F9 Help  F10 Stop") != std::string::npos;
  })) << resized;
  tmux.Tmux({"send-keys", "-t", "help", "j"});  // ignored
  tmux.Tmux({"send-keys", "-t", "help", "q"});
  expectText("help", "EXIT=0");
  expectText("help", "icanon echo");
}

TEST_F(FKeyBarTmuxTest, InfoPaneStartsTheBroadcastAndFollowsTheOrchestrator) {
  std::filesystem::create_directories(home.path() + "/.quorlane");
  testing::FakeControl control(home.path() + "/.quorlane/control.sock");
  control.Reply("/status", R"({"phase":"menu"})");
  control.Reply("/panes", "null");
  control.Reply("/start-stream", R"({"ok":true})");
  ASSERT_TRUE(tmux.NewSession("info", paneCommand("--info"), 100, 40));
  expectText("info", "─┴─");
  // The menu takes keys before it has slid in: enter starts the first item.
  tmux.Tmux({"send-keys", "-t", "info", "Enter"});
  const auto starts = control.WaitForRequests("/start-stream", 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body, R"({"promptSharing":true,"shareProjectInfo":true})");
  expectText("info", "Starting broadcast...");

  control.Reply(
      "/status",
      R"({"phase":"live","sessionId":"abcd1234","url":"http://localhost:3000/live/abcd1234",)"
      R"("pinCode":"4242","viewers":5,"uptime":"12s"})");
  control.Reply("/panes", R"([{"paneId":"main","name":"Agent 1","active":true}])");
  expectText("info", "● LIVE");
  expectText("info", "PIN:   4242   (http://localhost:3000/join)");
  expectText("info", "Claude — Agent 1");
  tmux.Tmux({"send-keys", "-t", "info", "C-c"});
  expectText("info", "EXIT=0");
  expectText("info", "icanon echo");
}

TEST_F(FKeyBarTmuxTest, BarShowsTabsAndOutlivesTheOrchestrator) {
  std::filesystem::create_directories(home.path() + "/.quorlane");
  auto control = std::make_unique<testing::FakeControl>(home.path() + "/.quorlane/control.sock");
  control->Reply(
      "/panes",
      R"([{"paneId":"main","name":"Agent 1","active":true},{"paneId":"p2","name":"Agent 2","active":false}])");
  ASSERT_TRUE(tmux.NewSession("bar", paneCommand("--session-id abcd1234"), 100, 3));
  expectText("bar", "▸ Agent 1 │ Agent 2");
  expectText("bar", "F10 Stop");
  control.reset();
  tmux.Tmux({"send-keys", "-t", "bar", "q"});
  // Still running and still showing the last known agents after polls have failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string screen = tmux.Capture("bar");
  EXPECT_EQ(screen.find("EXIT="), std::string::npos) << screen;
  EXPECT_NE(screen.find("▸ Agent 1 │ Agent 2"), std::string::npos) << screen;
}

TEST_F(FKeyBarTmuxTest, CrashRestoresTheTerminalAndReportsAPanic) {
  // The pane runs in the background of the shell with the terminal as its input, so the
  // shell can report afterwards; its pid goes to a file so the test signals only it.
  const std::string command =
      "env QUORLANE_HOME=" + ShellQuote(home.path()) + " " + ShellQuote(m_bin) +
      " fkeybar --help-screen </dev/tty 2>" + ShellQuote(home.file("stderr")) + " & echo $! >" +
      ShellQuote(home.file("pid")) +
      "; wait $!; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | "
      "grep -x -e icanon -e -icanon -e echo -e -echo | tr '\\n' ' '; echo; sleep 60";
  ASSERT_TRUE(tmux.NewSession("crash", command, 90, 50));
  expectText("crash", "Keyboard Reference");
  int pid = 0;
  std::ifstream(home.file("pid")) >> pid;
  ASSERT_GT(pid, 1);
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  expectText("crash", "EXIT=1");
  expectText("crash", "icanon echo");
  EXPECT_NE(stderrText().find("[fkeybar] PANIC: segmentation violation"), std::string::npos)
      << stderrText();
}

}  // namespace
}  // namespace quorlane::panes
