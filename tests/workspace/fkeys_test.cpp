/*
 * Tests for the function-key bindings, run against a private tmux server that holds a session
 * named quorlane-lobby. They check that BindFKeys installs commands equal to hand-written
 * templates, and that TERM_PROGRAM set to vscode moves them to prefix digits. They also check that
 * the command text from fkeyBindings keeps odd paths intact, and how windows are picked and
 * selected. The last test checks that SpawnFKeyBar splits a two-line pane. QUORLANE_HOME points at
 * a temporary directory for each test.
 */
#include "workspace/fkeys.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "control/control_server.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::workspace {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The command text tmux shows for a key of a table, as list-keys prints it.
std::string Listed(const testing::PrivateTmux& tmux, const std::string& table,
                   const std::string& key) {
  const std::string line = tmux.Tmux({"list-keys", "-T", table, key}).out;
  const std::string head = "bind-key -T " + table + " " + key;
  // The prefix test fails when the key is unbound or tmux reports an error. The raw output is then
  // embedded in the marker, so the failing comparison shows it.
  if (line.rfind(head, 0) != 0) return "<unbound: " + line + ">";
  return Trim(line.substr(head.size()));
}

class FKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_tmux.NewSession("quorlane-lobby", "sleep 600")); }
  testing::PrivateTmux m_tmux;
  testing::TempDir m_home;
  ScopedEnv m_quorlaneHome{"QUORLANE_HOME", m_home.path()};
};

// Our bindings must parse to the same tmux commands as the plain templates written out by
// hand, bound here in a table of their own.
TEST_F(FKeysTest, BindsEveryKeyLikeThePlainTemplates) {
  // An empty TERM_PROGRAM selects the plain F-key layout in the root table.
  ScopedEnv term("TERM_PROGRAM", "");
  const std::string exe = "/opt/q/quorlane";
  const std::string sock = control::ControlSocketPath();
  BindFKeys("quorlane-lobby", exe);

  const std::string sw = "run-shell '" + exe + " select-workspace >/dev/null 2>&1'";
  auto action = [&](const std::string& key) {
    return "run-shell 'curl -s --unix-socket " + sock +
           " -X POST http://localhost/fkey?key=" + key + " >/dev/null 2>&1'";
  };
  auto cycle = [&](const std::string& dir) {
    return "run-shell '" + exe + " cycle-agent " + dir + " >/dev/null 2>&1'";
  };
  const std::vector<std::pair<std::string, std::string>> templates = {
      {"F1", "if-shell -F \"#{==:#{window_name},info}\" \"" + sw + "\" \"select-window -t :info\""},
      {"F2", action("f2")},
      {"F3", cycle("prev")},
      {"F4", cycle("next")},
      {"F5", action("f5")},
      {"F6", action("f6")},
      {"F9", "if-shell -F \"#{==:#{window_name},help}\" \"" + sw + "\" \"select-window -t :help\""},
      {"F10", action("f10")},
  };
  // Both the real and the template commands go through tmux's parser, and list-keys prints them in
  // the same normalized form. A raw string comparison would trip over quoting differences.
  for (const auto& [key, command] : templates) {
    m_tmux.Tmux({"bind-key", "-T", "expected", key, command});
    EXPECT_EQ(Listed(m_tmux, "root", key), Listed(m_tmux, "expected", key)) << key;
  }
}

TEST_F(FKeysTest, VsCodeUsesPrefixDigitsInstead) {
  ScopedEnv term("TERM_PROGRAM", "vscode");
  BindFKeys("quorlane-lobby", "/opt/q/quorlane");
  for (const std::string key : {"F1", "F2", "F10"}) {
    EXPECT_EQ(Listed(m_tmux, "root", key).rfind("<unbound", 0), 0u) << key;
  }
  // Prefix digits stand in for the keys: 0 for F10, 1 for F1 and 3 for F3.
  EXPECT_NE(Listed(m_tmux, "prefix", "0").find("fkey?key=f10"), std::string::npos);
  EXPECT_NE(Listed(m_tmux, "prefix", "1").find("select-window -t :info"), std::string::npos);
  EXPECT_NE(Listed(m_tmux, "prefix", "3").find("cycle-agent prev"), std::string::npos);
}

// A path with blanks, quotes, "$" and "#" must reach the program intact through tmux's
// parser, its format expansion and the shell, and run nothing else.
TEST_F(FKeysTest, OddPathsReachTheProgramIntact) {
  testing::TempDir dir;
  // The name holds an apostrophe, blanks, $HOME, the tmux format #S and backticks, each one a
  // chance for some layer to expand or split it.
  const std::string odd = dir.path() + "/it's a $HOME #S `x` dir";
  ASSERT_TRUE(MakeDirs(odd, 0755));
  const std::string exe = odd + "/quorlane";
  const std::string log = dir.file("calls.log");
  // "$0|$*" records the path the shell actually ran together with the arguments, so a mangled path
  // or an injected command would show in the log.
  std::ofstream(exe) << "#!/bin/sh\necho \"$0|$*\" >> '" << log << "'\n";
  ::chmod(exe.c_str(), 0755);

  const auto bindings = fkeyBindings(exe, odd + "/control.sock", false);
  // F3 (cycle) runs the program directly; F1 runs it through if-shell in the info window.
  m_tmux.Tmux({"new-window", "-t", "quorlane-lobby", "-n", "info", "sleep 600"});
  for (const auto& binding : bindings) {
    if (binding.key != "F3" && binding.key != "F1") continue;
    const std::string conf = dir.file(binding.key + ".conf");
    // Sourcing the file executes the binding's command, just as pressing the key would.
    std::ofstream(conf) << binding.command << "\n";
    auto sourced = m_tmux.Tmux({"source-file", conf});
    EXPECT_TRUE(sourced.ok()) << binding.command << "\n" << sourced.err;
  }
  std::string calls;
  // run-shell works in the background, so the log is polled for up to 5 s.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        calls = testing::ReadWholeFile(log);
        return calls.find("select-workspace") != std::string::npos &&
               calls.find("cycle-agent") != std::string::npos;
      },
      5s))
      << calls;
  EXPECT_NE(calls.find(exe + "|cycle-agent prev\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find(exe + "|select-workspace\n"), std::string::npos) << calls;
}

TEST(FKeysPickTest, PicksMostRecentWorkWindow) {
  struct Case {
    std::string listing;
    std::optional<std::string> index;
  };
  // Each line is activity, index and name. Windows named exactly info or help are skipped, and the
  // remaining line with the greatest activity wins. With no line left, the result is nullopt.
  const std::vector<Case> cases = {
      {"300 0 info\n150 1 main\n200 2 pane2\n", "2"},
      {"300 0 info\n400 1 help\n", std::nullopt},
      {"", std::nullopt},
      {"100 1 main\n100 2 pane2\n", "1"},    // a tie keeps the earlier window
      {"199 1 main\n200 2 my pane\n", "2"},  // names may hold blanks
      {"9 1 main\n10 2 pane2\n", "1"},       // activity compares as text
      {"500 3\n100 1 main\n", "1"},          // lines without a name are skipped
      {"500 3 info x\n", "3"},               // only the exact names are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickWorkspaceWindow(c.listing), c.index) << c.listing;
  }
}

TEST_F(FKeysTest, SelectWorkspaceLeavesInfoForTheWorkWindow) {
  m_tmux.Tmux({"rename-window", "-t", "quorlane-lobby:0", "main"});
  m_tmux.Tmux({"new-window", "-t", "quorlane-lobby", "-n", "help", "sleep 600"});
  m_tmux.Tmux({"new-window", "-t", "quorlane-lobby", "-n", "info", "sleep 600"});
  // The newest window, info, is current; this is the precondition for the switch below.
  ASSERT_EQ(Trim(m_tmux.Tmux({"display-message", "-p", "#{window_name}"}).out), "info");
  // main is the only window that is not info or help, so it must become current.
  EXPECT_EQ(RunSelectWorkspace({}), 0);
  EXPECT_EQ(Trim(m_tmux.Tmux({"display-message", "-p", "#{window_name}"}).out), "main");
}

TEST_F(FKeysTest, FKeyBarSplitsTwoLinesAndGivesFocusBack) {
  testing::TempDir dir;
  const std::string bar = dir.file("bar prog");
  std::ofstream(bar) << "#!/bin/sh\necho \"BAR $* TERM_PROGRAM=$TERM_PROGRAM\"\nexec sleep 600\n";
  ::chmod(bar.c_str(), 0755);
  ScopedEnv term("TERM_PROGRAM", "vscode");
  m_tmux.Tmux({"rename-window", "-t", "quorlane-lobby:0", "main"});

  const std::string id = SpawnFKeyBar("quorlane-lobby", "main", "ab12cd34", bar);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id[0], '%');
  const std::string panes = m_tmux
                                .Tmux({"list-panes", "-t", "quorlane-lobby:main", "-F",
                                       "#{pane_index} #{pane_id} #{pane_height} #{pane_active}"})
                                .out;
  // The bar is pane 1, two lines high and not active, so focus has gone back to pane 0.
  EXPECT_NE(panes.find("1 " + id + " 2 0"), std::string::npos) << panes;
  EXPECT_NE(panes.find("0 %0"), std::string::npos) << panes;
  // The bar program gets its arguments from SpawnFKeyBar and inherits TERM_PROGRAM.
  EXPECT_TRUE(m_tmux.WaitForText(id, "BAR fkeybar --session-id ab12cd34 TERM_PROGRAM=vscode", 5s));

  // A window that does not exist yields an empty id.
  EXPECT_EQ(SpawnFKeyBar("quorlane-lobby", "gone", "ab12cd34", bar), "");
}

}  // namespace
}  // namespace quorlane::workspace
