// Which tmux client is the user's terminal, on a private tmux server with terminals attached.

#include <gtest/gtest.h>

#include "platform/format.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"
#include "workspace/terminal_client.hpp"

namespace quorlane::workspace {
namespace {

using namespace std::chrono_literals;

class TerminalClientTest : public ::testing::Test {
 protected:
  // Terminals attach to "work" and "other" only, so "job" has no client. WaitForClients waits
  // until both show up as "other work".
  void SetUp() override {
    for (const char* name : {"work", "other", "job"})
      ASSERT_TRUE(m_tmux.NewSession(name, "sleep 600"));
    ASSERT_TRUE(m_tmux.AttachTerminal("work"));
    ASSERT_TRUE(m_tmux.AttachTerminal("other"));
    ASSERT_TRUE(WaitForClients("other work"));
  }

  std::string PaneOf(const std::string& session) const {
    // The "#{pane_id}" of the session's pane, used as TMUX_PANE to say which session the caller
    // runs in.
    return Trim(m_tmux.Tmux({"display-message", "-p", "-t", session, "#{pane_id}"}).out);
  }
  bool WaitForClients(const std::string& sessions) {
    // m_seen keeps the last list read, for the failure messages.
    return testing::WaitUntil([&] { return (m_seen = m_tmux.ClientSessions()) == sessions; }, 10s);
  }

  testing::PrivateTmux m_tmux;
  std::string m_seen;
};

TEST_F(TerminalClientTest, MovesOnlyTheTerminalOfItsOwnSession) {
  testing::ScopedEnv pane("TMUX_PANE", PaneOf("work"));
  auto client = FindTerminalClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->session, "work");
  // Switching moves the work terminal to "job", so the clients read "job other" and "other" is
  // untouched.
  ASSERT_TRUE(SwitchTerminalClient(*client, "job"));
  EXPECT_TRUE(WaitForClients("job other")) << m_seen;

  // Gone, or its terminal name now used by another process: nothing moves.
  TmuxClient stranger = *client;
  // Same terminal name but pid 1, which is not the client's process, so the switch is refused.
  stranger.pid = "1";
  EXPECT_FALSE(SwitchTerminalClient(stranger, "work"));
  ASSERT_EQ(m_tmux.Tmux({"detach-client", "-t", client->name}).exit_code, 0);
  ASSERT_TRUE(WaitForClients("other")) << m_seen;
  // After the detach the client is gone, so switching it fails and "other" is left as it was.
  EXPECT_FALSE(SwitchTerminalClient(*client, "work"));
  EXPECT_EQ(m_tmux.ClientSessions(), "other");
}

TEST_F(TerminalClientTest, NoTerminalWhereNoneIsAttached) {
  // An unattended job: started in a session no terminal shows.
  testing::ScopedEnv pane("TMUX_PANE", PaneOf("job"));
  EXPECT_FALSE(FindTerminalClient());
  testing::ScopedEnv none("TMUX_PANE", "");
  EXPECT_FALSE(FindTerminalClient());
}

TEST(TerminalClientChoiceTest, MostRecentlyUsedTerminalOfTheSession) {
  // Fields are tab-separated, and the garbage line is skipped. Session $0 has two clients with
  // last fields 1700000005 and 1700000007, and the larger one, /dev/pts/3, is chosen.
  const auto clients = ParseClients(
      "/dev/pts/1\t100\t$0\twork\t1700000005\n"
      "/dev/pts/2\t200\t$1\tother\t1700000009\n"
      "/dev/pts/3\t300\t$0\twork\t1700000007\n"
      "garbage line\n");
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(ChooseTerminalClient(clients, "$0")->name, "/dev/pts/3");
  EXPECT_EQ(ChooseTerminalClient(clients, "$1")->pid, "200");
  // No client has $2 and an empty session id matches none.
  EXPECT_FALSE(ChooseTerminalClient(clients, "$2"));
  EXPECT_FALSE(ChooseTerminalClient(clients, ""));
}

}  // namespace
}  // namespace quorlane::workspace
