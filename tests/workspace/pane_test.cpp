/*
 * Tests pane spawning: the shell script ttyd runs for a pane, the pane size taken from the
 * environment, the active-pane notice, and SpawnPane run end to end. SpawnPaneTest starts a
 * private tmux server with a broadcast session whose first window is named "info". It puts a ttyd
 * link, a scripted claude and a "bar" executable in a temporary bin directory that heads PATH.
 * Spawn swaps the relay start for a recorder and keeps every ttyd pid so TearDown can stop them.
 * ConnectTtyd sends the first message, after which ttyd runs the pane's script and a group session
 * appears.
 */
#include "workspace/pane.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "control/control_server.hpp"
#include "core/ids.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace quorlane::workspace {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// With an empty third argument every tmux call uses the default server. The leading kill-session
// has its errors discarded and ends in ";" so the chain goes on even when no old group session
// exists.
TEST(PaneTest, TtydScriptNamesTheGroupSessionAndServer) {
  EXPECT_EQ(ttydScript("quorlane-ab12", "main", ""),
            "tmux kill-session -t 'quorlane-ab12-ttyd-main' 2>/dev/null; "
            "tmux new-session -d -t 'quorlane-ab12' -s 'quorlane-ab12-ttyd-main' && "
            "tmux set-option -t 'quorlane-ab12-ttyd-main' status off && "
            "tmux select-window -t 'quorlane-ab12-ttyd-main:main' && "
            "tmux attach -t 'quorlane-ab12-ttyd-main'");
  // The socket is the text before the first comma of the third argument, so
  // "/tmp/tmux-501/default,123,0" becomes -S '/tmp/tmux-501/default' on every tmux call, the first
  // and the attach included.
  const std::string withSocket = ttydScript("quorlane-ab12", "main", "/tmp/tmux-501/default,123,0");
  EXPECT_EQ(withSocket.rfind("tmux -S '/tmp/tmux-501/default' kill-session", 0), 0u) << withSocket;
  EXPECT_NE(withSocket.find("&& tmux -S '/tmp/tmux-501/default' attach -t"), std::string::npos);
  // ",1,0" gives an empty socket path, so no -S is added. Below, the quote in "it's" is written as
  // '"'"', which ends the single-quoted text, adds a double-quoted quote and reopens it.
  EXPECT_EQ(ttydScript("s", "p", ",1,0").rfind("tmux kill-session", 0), 0u);
  // A quote in a name stays inside its argument.
  EXPECT_NE(ttydScript("s", "it's", "").find("-t 's-ttyd-it'\"'\"'s:it'\"'\"'s'"),
            std::string::npos);
}

// Only an empty value falls back: empty/empty gives 150x50, and a set column count keeps 200 while
// rows still default to 50. "abc" is passed through unchecked, so these values are never
// validated.
TEST(PaneTest, PaneDimensionsDefaultOnlyWhenUnset) {
  struct Case {
    std::string cols, rows, wantCols, wantRows;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "150", "50"}, {"200", "", "200", "50"}, {"abc", "7", "abc", "7"}}) {
    ScopedEnv cols("QUORLANE_PANE_COLS", c.cols);
    ScopedEnv rows("QUORLANE_PANE_ROWS", c.rows);
    EXPECT_EQ(paneDimensions(), std::make_pair(c.wantCols, c.wantRows));
  }
}

// Each MetaChannel holds 2 messages, so a third notice can only be dropped or block.
TEST(PaneTest, ActivePaneNoticeGoesToTheMainPaneWithoutWaiting) {
  std::vector<core::PaneInfo> panes(2);
  panes[0].PaneId = "main";
  panes[0].MetaCh = std::make_shared<core::MetaChannel>(2);
  panes[1].PaneId = "pane2";
  panes[1].MetaCh = std::make_shared<core::MetaChannel>(2);

  // Making pane 1 active sends the notice to panes[0], the main pane, naming the new pane. The
  // newly active pane's own queue gets nothing.
  NotifyActivePaneChange(panes, 1);
  EXPECT_EQ(panes[0].MetaCh->TryReceive(), R"({"paneId":"pane2","type":"active_pane"})");
  EXPECT_EQ(panes[1].MetaCh->Size(), 0u);

  // Indexes outside the vector (-1, 2) and an empty pane list are ignored without sending
  // anything.
  for (int invalid : {-1, 2}) NotifyActivePaneChange(panes, invalid);
  NotifyActivePaneChange({}, 0);
  EXPECT_EQ(panes[0].MetaCh->Size(), 0u);

  // These two fill main's queue to its capacity of 2, so the next call finds it full.
  NotifyActivePaneChange(panes, 0);
  NotifyActivePaneChange(panes, 1);
  const auto start = std::chrono::steady_clock::now();
  NotifyActivePaneChange(panes, 1);  // the queue is full: dropped at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(panes[0].MetaCh->Size(), 2u);
}

// The local address of a listening TCP socket on port, from /proc/net/tcp ("" when none).
std::string ListeningAddress(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char portHex[8];
  // The port in /proc/net/tcp is upper-case hex after a colon, e.g. 8080 becomes ":1F90".
  std::snprintf(portHex, sizeof(portHex), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is LISTEN. The local field is "ADDRESS:PORT", so after removing the last five
    // characters the hex address is left.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == portHex) {
      return local.substr(0, local.size() - 5);
    }
  }
  return {};
}

bool Alive(int pid) {
  // Signal 0 only checks that the pid exists and may be signalled. A zombie not yet reaped still
  // counts as alive.
  return ::kill(pid, 0) == 0;
}

// A broadcast session in a private tmux, the ttyd stand-in and a claude that shows its
// arguments, all on PATH.
class SpawnPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // m_work contains a space ("work dir"), which tests that the pane's directory survives shell
    // quoting.
    ASSERT_TRUE(MakeDirs(m_work, 0755));
    // The session runs sleep 600 so it outlives each test. Window 0 is renamed "info" so spawned
    // windows are added after it, as AgentWindowsKeepTheirLastScreenWhenClaudeExits expects.
    ASSERT_TRUE(m_tmux.NewSession(kSession, "sleep 600"));
    m_tmux.Tmux({"rename-window", "-t", std::string(kSession) + ":0", "info"});
    const std::string ttydLink = m_bin.file("ttyd");
    ASSERT_EQ(::symlink(testing::TtydPath().c_str(), ttydLink.c_str()), 0);
  }
  void TearDown() override {
    // ttyd may still be ending a client's session: ask, then insist.
    for (int pid : m_ttyds) {
      // Pids whose process already ended are skipped. The rest get SIGTERM and then up to 2s
      // before SIGKILL.
      if (Alive(pid)) ::kill(pid, SIGTERM);
      if (!testing::WaitUntil([&] { return !Alive(pid); }, 2s)) ::kill(pid, SIGKILL);
    }
  }

  void InstallClaude(const std::string& body = "exec sleep 600\n") {
    const std::string path = m_bin.file("claude");
    // The script prints "ARGS: " with its arguments and "CWD: " with its directory, which tests
    // find on the pane's screen. The body then decides its fate: the default execs sleep so the
    // pane stays alive, while "exit N" ends it at once.
    std::ofstream(path) << "#!/bin/sh\necho \"ARGS: $*\"\necho \"CWD: $(pwd)\"\n" << body;
    ::chmod(path.c_str(), 0755);
  }

  Result<core::PaneInfo> Spawn(const std::string& paneId, const std::string& name,
                               const std::string& resumeID = {}) {
    SpawnOptions options;
    // The relay is never started. Each call is recorded as "sessionID port paneID", with "
    // no-queue" appended when no MetaChannel was passed, for tests to compare against m_relays.
    options.startRelay = [this](const std::string& sessionID, core::SharedStatus*,
                                std::shared_ptr<core::MetaChannel> metaCh, int port,
                                const std::string& paneID) {
      m_relays.push_back(sessionID + " " + std::to_string(port) + " " + paneID +
                         (metaCh ? "" : " no-queue"));
    };
    // "bar" is run only for the F-key bar. FullWindowAddsTheFKeyBar writes a script at this path.
    options.executable = m_bin.file("bar");
    options.ttydWatchPeriod = 1s;
    // "ab12cd34" is the broadcast id, matching kSession's suffix and the sessionID the relay and
    // the F-key bar receive.
    auto pane = SpawnPane(kSession, "ab12cd34", paneId, name, &m_status, resumeID, options);
    // Only successful spawns record a pid, so a failed spawn leaves nothing for TearDown.
    if (pane) m_ttyds.push_back(pane->TtydPID);
    return pane;
  }

  // A ttyd client that has sent its first message, so ttyd runs the pane's script.
  static auto ConnectTtyd(int port) {
    testing::WsConnectOptions ws;
    ws.port = port;
    ws.target = "/ws";
    ws.protocol = "tty";
    auto client = testing::WsTestClient::Connect(ws);
    // The first message carries an empty AuthToken and a 100x30 terminal size.
    if (client) client.value()->SendText(R"({"AuthToken":"","columns":100,"rows":30})");
    return client;
  }

  static constexpr const char* kSession = "quorlane-ab12cd34";
  testing::PrivateTmux m_tmux;
  testing::TempDir m_bin;
  testing::TempDir m_dir;
  // Members are initialised in declaration order, so m_dir must stay above m_work, and m_bin and
  // m_work above the ScopedEnvs that use them.
  std::string m_work = m_dir.path() + "/work dir";
  // PATH holds only m_bin and the system directories, so a claude installed elsewhere is not
  // found. WithoutClaudeRunsBashWithWelcomeLine relies on that.
  ScopedEnv m_path{"PATH", m_bin.path() + ":/usr/bin:/bin"};
  ScopedEnv m_noUpdate{"CLAUDE_AUTO_UPDATE_DISABLED", "1"};
  // SpawnPane starts the pane in this directory, which the "CWD: " checks confirm.
  ScopedEnv m_allowed{"QUORLANE_ALLOWED_DIRECTORIES", m_work};
  // Empty keeps the F-key bar off, so FKeyBarPaneIDs stays empty unless a test sets "1".
  ScopedEnv m_fullWindow{"QUORLANE_STREAM_FULL_WINDOW", ""};
  core::SharedStatus m_status;
  std::vector<std::string> m_relays;
  std::vector<int> m_ttyds;
};

TEST_F(SpawnPaneTest, AgentWindowsKeepTheirLastScreenWhenClaudeExits) {
  // Claude Code gone at once: its window, the main one and one added later alike, stays dead
  // with the screen that says why, though the session itself never set remain-on-exit.
  InstallClaude("echo 'claude: exiting because of reasons'\nexit 3\n");
  // The loop spawns both the main window and a later one, and each must end dead showing claude's
  // last output.
  for (const std::string id : {"main", "pane2"}) {
    auto pane = Spawn(id, id);
    ASSERT_TRUE(pane) << pane.error().message;
    const std::string target = std::string(kSession) + ":" + id;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          // "#{pane_dead}" prints 1 once the pane's process has exited and the pane stays open.
          return m_tmux.Tmux({"display-message", "-p", "-t", target, "#{pane_dead}"}).out == "1\n";
        },
        10s))
        << id;
    // "-S -50" captures up to 50 lines of history as well as the visible screen, so the message is
    // found even if it scrolled.
    EXPECT_NE(m_tmux.Tmux({"capture-pane", "-p", "-S", "-50", "-t", target})
                  .out.find("exiting because of reasons"),
              std::string::npos)
        << id;
  }
  // The windows appear in creation order after the "info" window from SetUp.
  EXPECT_EQ(m_tmux.Tmux({"list-windows", "-t", kSession, "-F", "#{window_name}"}).out,
            "info\nmain\npane2\n");
}

TEST_F(SpawnPaneTest, RunsClaudeUnderLoopbackTtydAndRecordsThePane) {
  InstallClaude();
  auto events = m_status.Subscribe();
  auto pane = Spawn("main", "Main");
  ASSERT_TRUE(pane) << pane.error().message;

  EXPECT_EQ(pane->PaneId, "main");
  EXPECT_EQ(pane->Name, "Main");
  EXPECT_EQ(pane->TmuxWindow, "main");
  EXPECT_TRUE(pane->Active);
  // With no resume id, SpawnPane makes a fresh UUID v4 and passes it to claude as --session-id.
  EXPECT_TRUE(core::IsUUIDv4(pane->ClaudeSessionID));
  ASSERT_TRUE(pane->MetaCh);
  ASSERT_TRUE(pane->Done);
  EXPECT_FALSE(pane->Done->Closed());

  std::string screen;
  EXPECT_TRUE(m_tmux.WaitForText(
      std::string(kSession) + ":main.0",
      "ARGS: --dangerously-skip-permissions --session-id " + pane->ClaudeSessionID, 5s, &screen))
      << screen;
  EXPECT_NE(screen.find("CWD: " + m_work), std::string::npos) << screen;

  // ttyd listens on loopback only, and the relay was started for its port. It is not a child
  // of ours, so killing it later leaves no zombie behind in the orchestrator.
  ASSERT_TRUE(Alive(pane->TtydPID));
  // waitpid with WNOHANG fails with ECHILD only for a pid that is not our child. errno is read at
  // once, before another call can change it.
  EXPECT_EQ(::waitpid(pane->TtydPID, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string address;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !(address = ListeningAddress(pane->TtydPort)).empty(); }, 5s));
  EXPECT_EQ(address, "0100007F");
  EXPECT_EQ(testing::Curl({"http://127.0.0.1:" + std::to_string(pane->TtydPort) + "/token"}),
            R"({"token": ""})");
  ASSERT_EQ(m_relays.size(), 1u);
  // A single relay started for this pane, with its port and a MetaChannel (no " no-queue" suffix).
  EXPECT_EQ(m_relays[0], "ab12cd34 " + std::to_string(pane->TtydPort) + " main");

  {
    std::lock_guard lock(m_status.Mu);
    // The one PaneStatus is the pane's id, its name and true for active.
    EXPECT_EQ(m_status.Panes, (std::vector<core::PaneStatus>{{"main", "Main", true}}));
    EXPECT_TRUE(m_status.FKeyBarPaneIDs.empty());
  }
  // The subscriber made before the spawn receives one pane_added event.
  EXPECT_EQ(events->TryReceive(), R"({"type":"pane_added","paneId":"main","name":"Main"})");

  // A ttyd client gets a group session of its own that shows the pane's window.
  auto client = ConnectTtyd(pane->TtydPort);
  ASSERT_TRUE(client) << client.error().message;
  // The name is kSession + "-ttyd-" + the pane id, the same one ttydScript builds.
  const std::string group = std::string(kSession) + "-ttyd-main";
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return Trim(m_tmux.Tmux({"display-message", "-t", group, "-p", "#{window_name}"}).out) ==
               "main";
      },
      5s));
  EXPECT_EQ(Trim(m_tmux.Tmux({"display-message", "-t", group, "-p", "#{status}"}).out), "off");
  // Joining the group with "new-session -t" makes the broadcast session part of a group named
  // after itself.
  EXPECT_EQ(Trim(m_tmux.Tmux({"display-message", "-t", kSession, "-p", "#{session_group}"}).out),
            kSession);
}

// Nobody may be left to stop ttyd (the orchestrator killed): it ends with the broadcast's
// tmux session, also while the group session of a ttyd client still exists.
TEST_F(SpawnPaneTest, TtydEndsWhenTheBroadcastSessionIsGone) {
  InstallClaude();
  auto pane = Spawn("main", "Main");
  ASSERT_TRUE(pane) << pane.error().message;
  // The recorded start time equals what ProcessStartTime reads now for TtydPID.
  EXPECT_EQ(pane->TtydStartTime, ProcessStartTime(pane->TtydPID));
  auto client = ConnectTtyd(pane->TtydPort);
  ASSERT_TRUE(client) << client.error().message;
  const std::string group = std::string(kSession) + "-ttyd-main";
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // The "=" prefix makes tmux match the session name exactly rather than as a prefix.
        return m_tmux.Tmux({"has-session", "-t", "=" + group}).exit_code == 0;
      },
      5s));
  ASSERT_TRUE(Alive(pane->TtydPID));

  // The client's group session is still there. ttyd must end anyway, within 20s, once the
  // broadcast session is gone.
  ASSERT_EQ(m_tmux.Tmux({"kill-session", "-t", "=" + std::string(kSession)}).exit_code, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRunning(pane->TtydPID); }, 20s));
}

TEST_F(SpawnPaneTest, ResumesTheGivenConversation) {
  InstallClaude();
  const std::string id = "0b6c2a4e-1f1e-4c7a-9d3b-2f0e8e7a6b5c";
  auto pane = Spawn("pane2", "Pane 2", id);
  ASSERT_TRUE(pane) << pane.error().message;
  // A resume id is kept as ClaudeSessionID, and claude gets --resume with it instead of
  // --session-id.
  EXPECT_EQ(pane->ClaudeSessionID, id);
  EXPECT_TRUE(m_tmux.WaitForText(std::string(kSession) + ":pane2.0",
                                 "ARGS: --dangerously-skip-permissions --resume " + id, 5s));
}

TEST_F(SpawnPaneTest, WithoutClaudeRunsBashWithWelcomeLine) {
  // With no allowed directories and a working directory that is no git work tree, SpawnPane has no
  // directory to cd into. Claude is not installed either.
  ScopedEnv allowed("QUORLANE_ALLOWED_DIRECTORIES", "");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);  // no git work tree: no work directory
  auto pane = Spawn("main", "Main");
  // The old directory is restored before asserting on pane, since a failing ASSERT would return
  // and leave the process in the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(pane) << pane.error().message;
  const std::string cmd = Trim(m_tmux
                                   .Tmux({"display-message", "-t", std::string(kSession) + ":main",
                                          "-p", "#{pane_start_command}"})
                                   .out);
  EXPECT_NE(
      cmd.find("echo 'Welcome to Orvant Live! Claude Code not found - using bash.' && exec bash"),
      std::string::npos)
      << cmd;
  // No work directory, so the start command holds no "cd ".
  EXPECT_EQ(cmd.find("cd "), std::string::npos) << cmd;
  EXPECT_TRUE(m_tmux.WaitForText(std::string(kSession) + ":main.0",
                                 "Welcome to Orvant Live! Claude Code not found - using bash.",
                                 5s));
}

TEST_F(SpawnPaneTest, PaneWhoseClaudeDiesAtOnceIsStillSpawned) {
  // Claude exits at once, yet the spawn succeeds, ttyd stays up and the pane is recorded.
  InstallClaude("exit 1\n");
  auto pane = Spawn("main", "Main");
  ASSERT_TRUE(pane) << pane.error().message;
  EXPECT_TRUE(Alive(pane->TtydPID)) << "ttyd serves on whatever the window does";
  std::lock_guard lock(m_status.Mu);
  EXPECT_EQ(m_status.Panes.size(), 1u);
}

TEST_F(SpawnPaneTest, FailuresNameTheirStep) {
  InstallClaude();
  {
    SpawnOptions options;
    // No session "quorlane-none" exists, so creating the window fails first. The error names the
    // window and tmux's exit status.
    auto pane = SpawnPane("quorlane-none", "none", "main", "Main", &m_status, "", options);
    ASSERT_FALSE(pane);
    EXPECT_TRUE(
        pane.error().message.starts_with("failed to create tmux window main: exit status 1"))
        << pane.error().message;
  }
  ::unlink(m_bin.file("ttyd").c_str());
  auto pane = Spawn("main", "Main");
  ASSERT_FALSE(pane);
  EXPECT_EQ(
      pane.error().message,
      "failed to start ttyd for pane main: exec: \"ttyd\": executable file not found in $PATH");
  std::lock_guard lock(m_status.Mu);
  // A failed spawn records no pane and starts no relay.
  EXPECT_TRUE(m_status.Panes.empty());
  EXPECT_TRUE(m_relays.empty());
}

TEST_F(SpawnPaneTest, FullWindowAddsTheFKeyBar) {
  InstallClaude();
  // This bar echoes "BAR" and its arguments so the screen shows how it was called.
  std::ofstream(m_bin.file("bar")) << "#!/bin/sh\necho \"BAR $*\"\nexec sleep 600\n";
  ::chmod(m_bin.file("bar").c_str(), 0755);
  ScopedEnv full("QUORLANE_STREAM_FULL_WINDOW", "1");
  auto pane = Spawn("main", "Main");
  ASSERT_TRUE(pane) << pane.error().message;
  std::vector<std::string> bars;
  {
    std::lock_guard lock(m_status.Mu);
    bars = m_status.FKeyBarPaneIDs;
  }
  ASSERT_EQ(bars.size(), 1u);
  // The recorded entry is a tmux target, where bar runs with "fkeybar --session-id" and the
  // broadcast id.
  EXPECT_TRUE(m_tmux.WaitForText(bars[0], "BAR fkeybar --session-id ab12cd34", 5s));
}

// The whole path: the scriptable claude stand-in runs in a spawned pane, a ttyd client sees
// its screen, and the control API on the state directory's socket lists the pane.
TEST_F(SpawnPaneTest, ClaudeStandInIsServedAndListedByTheControlApi) {
  const std::string claudeLink = m_bin.file("claude");
  ASSERT_EQ(::symlink(testing::FakeClaudePath().c_str(), claudeLink.c_str()), 0);
  const std::string log = m_dir.file("claude.log");
  m_tmux.Tmux({"set-environment", "-g", "QUORLANE_FAKE_CLAUDE_LOG", log});
  m_tmux.Tmux({"set-environment", "-g", "QUORLANE_FAKE_CLAUDE_SCREEN", "stand-in ready"});
  // With QUORLANE_HOME set to m_dir, the control socket is created at
  // m_dir/.quorlane/control.sock, the path used below.
  ScopedEnv home("QUORLANE_HOME", m_dir.path());
  auto server = control::StartControlServer(m_status, nullptr, nullptr);
  ASSERT_TRUE(server) << server.error().message;

  auto pane = Spawn("main", "Main");
  ASSERT_TRUE(pane) << pane.error().message;
  std::string started;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return (started = testing::ReadWholeFile(log)).find("\"start\"") != std::string::npos;
      },
      5s));
  EXPECT_NE(started.find("\"--session-id\",\"" + pane->ClaudeSessionID + "\""), std::string::npos)
      << started;

  auto client = ConnectTtyd(pane->TtydPort);
  ASSERT_TRUE(client) << client.error().message;
  std::string output;
  auto frame = client.value()->ReadUntil(
      [&](const testing::WsFrame& f) {
        if (f.opcode == testing::WsFrame::Binary && !f.payload.empty() && f.payload[0] == '0') {
          output += f.payload.substr(1);
        }
        return output.find("stand-in ready") != std::string::npos;
      },
      10s);
  EXPECT_TRUE(frame) << output;

  const std::string socket = m_dir.path() + "/.quorlane/control.sock";
  EXPECT_EQ(testing::Curl({"--unix-socket", socket, "http://localhost/panes"}),
            R"([{"paneId":"main","name":"Main","active":true}])");
  EXPECT_EQ(
      testing::Curl({"--unix-socket", socket, "http://localhost/status"}),
      R"({"broadcastId":"","pendingImages":0,"phase":"","pinCode":"","sessionId":"","uptime":"","url":"","viewers":0})");
  control::CleanupControlSocket(*server);
}

}  // namespace
}  // namespace quorlane::workspace
