/*
 * Tests DoRestartClaude, which restarts claude in a window of a broadcast session and checks that
 * it stayed up. The fixture builds a private tmux session with windows "main" and "pane2" and
 * turns remain-on-exit on, so a claude that exits leaves a dead pane whose last screen can be
 * read. Each test first calls InstallClaude. Quick shortens verifyDelay to 300ms. The cases cover
 * the command chosen from the resume flag and id, which window is targeted, an immediate exit, a
 * missing window or missing claude, and the failure details exported on a tracing span.
 */
#include "workspace/restart.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/private_tmux.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::workspace {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr const char* kUUID = "0b6c2a4e-1f1e-4c7a-9d3b-2f0e8e7a6b5c";
constexpr const char* kSession = "quorlane-ab12cd34";

// A private tmux server with a broadcast session whose windows keep dead panes, and a
// claude on PATH that shows its arguments and working directory.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(m_work, 0755));
    ASSERT_TRUE(m_tmux.NewSession(kSession, "sleep 600"));
    m_tmux.Tmux({"rename-window", "-t", std::string(kSession) + ":0", "main"});
    m_tmux.Tmux({"new-window", "-d", "-t", kSession, "-n", "pane2", "sleep 600"});
    // Set globally for windows, so a claude that exits keeps its pane and screen. The "[claude]
    // exited rc=" line is read from that kept screen.
    m_tmux.Tmux({"set-option", "-g", "-w", "remain-on-exit", "on"});
  }

  // The claude that restarts run; exitCode < 0 keeps it running.
  void InstallClaude(int exitCode = -1) {
    const std::string path = m_bin.file("claude");
    // A negative exitCode execs sleep and keeps the pane alive; otherwise the script ends with
    // that status right after printing ARGS and CWD.
    std::ofstream(path) << "#!/bin/sh\necho \"ARGS: $*\"\necho \"CWD: $(pwd)\"\n"
                        << (exitCode < 0 ? std::string("exec sleep 600\n")
                                         : "exit " + std::to_string(exitCode) + "\n");
    ::chmod(path.c_str(), 0755);
  }

  std::string Screen(const std::string& window = "main") {
    // Reads pane 0 of the named window, "main" by default.
    return m_tmux.Capture(std::string(kSession) + ":" + window + ".0");
  }

  RestartOptions Quick() {
    RestartOptions options;
    options.verifyDelay = 300ms;
    return options;
  }

  testing::PrivateTmux m_tmux;
  testing::TempDir m_bin;
  testing::TempDir m_dir;
  std::string m_work = m_dir.path() + "/work dir";
  // Unlike the pane tests, the inherited PATH is kept, with m_bin placed first so its claude wins.
  ScopedEnv m_path{"PATH", m_bin.path() + ":" + Getenv("PATH")};
  ScopedEnv m_noUpdate{"CLAUDE_AUTO_UPDATE_DISABLED", "1"};
  ScopedEnv m_allowed{"QUORLANE_ALLOWED_DIRECTORIES", m_work};
};

TEST_F(RestartTest, ChoosesFreshOrResumingCommand) {
  InstallClaude();
  struct Case {
    bool resume;
    std::string id;
    std::string args;
  };
  // Resume with a UUID gives --resume and fresh gives --session-id. Resume with an empty id adds
  // no session flag, and a non-UUID id gives --continue. The trailing "\n" checks that nothing
  // follows on the ARGS line.
  const std::vector<Case> cases = {
      {true, kUUID, std::string("--dangerously-skip-permissions --resume ") + kUUID},
      {false, kUUID, std::string("--dangerously-skip-permissions --session-id ") + kUUID},
      {true, "", "--dangerously-skip-permissions\n"},
      {true, "not-a-uuid", "--dangerously-skip-permissions --continue\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // An empty window name targets "main". Each case respawns the same pane, replacing the
    // previous claude.
    auto status = DoRestartClaude(kSession, c.resume, c.id, "", Quick());
    ASSERT_TRUE(status) << status.error().message;
    std::string screen;
    EXPECT_TRUE(
        m_tmux.WaitForText(std::string(kSession) + ":main.0", "ARGS: " + c.args, 5s, &screen))
        << screen;
    EXPECT_NE(screen.find("CWD: " + m_work), std::string::npos) << screen;
  }
}

TEST_F(RestartTest, TargetsTheGivenPaneWindow) {
  InstallClaude();
  // Only pane2 is respawned, and main, still running SetUp's sleep, shows no ARGS line.
  ASSERT_TRUE(DoRestartClaude(kSession, true, kUUID, "pane2", Quick()));
  EXPECT_TRUE(m_tmux.WaitForText(std::string(kSession) + ":pane2.0", "--resume", 5s));
  EXPECT_EQ(Screen("main").find("ARGS:"), std::string::npos) << "main is left alone";
}

TEST_F(RestartTest, ClaudeThatExitsAtOnceIsReported) {
  InstallClaude(3);
  auto status = DoRestartClaude(kSession, false, kUUID, "", Quick());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "pane \"main\" died within 1s of respawn — claude exited immediately");
  // The script prints only ARGS and CWD, so the "[claude] exited rc=3" line comes from the command
  // DoRestartClaude runs around claude.
  EXPECT_NE(Screen().find("[claude] exited rc=3"), std::string::npos) << Screen();
}

TEST_F(RestartTest, MissingWindowOrClaudeFails) {
  InstallClaude();
  // No window "gone" exists, so tmux's respawn-pane fails and its exit status is reported.
  auto missing = DoRestartClaude(kSession, true, kUUID, "gone", Quick());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("respawn-pane failed: exit status 1"))
      << missing.error().message;

  ScopedEnv path("PATH", m_dir.path());
  // With PATH holding only m_dir, claude is not found and no respawn is tried.
  auto noClaude = DoRestartClaude(kSession, true, kUUID, "", Quick());
  ASSERT_FALSE(noClaude);
  EXPECT_EQ(noClaude.error().message,
            "claude not found: exec: \"claude\": executable file not found in $PATH");
}

// What went wrong is on the restart's span: the dead pane's last screen, or tmux's output.
TEST_F(RestartTest, FailuresAreRecordedOnTheSpan) {
  InstallClaude(3);
  // Tracing is initialised below by InitOTEL, exporting over http/json to this local collector.
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  ScopedEnv protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
  auto [shutdown, status] = telemetry::InitOTEL();
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_FALSE(DoRestartClaude(kSession, false, kUUID, "", Quick()));
  ASSERT_FALSE(DoRestartClaude(kSession, true, kUUID, "gone", Quick()));
  // shutdown is called before reading so both restart spans have been exported.
  shutdown();

  const Json spans = collector.WaitForSpans(2);
  ASSERT_EQ(spans.size(), 2u) << spans.dump();
  // The first restart's span carries the tmux target, the resume flag, the command and the dead
  // pane's last capture, and has no respawn.verified attribute.
  const Json& died = spans[0];
  EXPECT_EQ(died["name"], "quorlane.claude.restart");
  const Json& attrs = died["attributes"];
  EXPECT_EQ(attrs["tmux.target"], std::string(kSession) + ":main.0");
  EXPECT_EQ(attrs["claude.resume"], false);
  EXPECT_NE(attrs["claude.command"].get<std::string>().find("--session-id " + std::string(kUUID)),
            std::string::npos);
  EXPECT_NE(attrs["pane.last_capture"].get<std::string>().find("[claude] exited rc=3"),
            std::string::npos)
      << attrs.dump();
  EXPECT_FALSE(attrs.contains("respawn.verified"));
  // Status code 2 is the OTLP error status, with the same message the call returned.
  EXPECT_EQ(died["status"]["code"], 2);
  EXPECT_EQ(died["status"]["message"],
            "pane \"main\" died within 1s of respawn — claude exited immediately");

  const Json& missing = spans[1];
  // The missing-window span keeps the window name and tmux's "can't find" output.
  EXPECT_EQ(missing["attributes"]["pane.window"], "gone");
  EXPECT_NE(missing["attributes"]["tmux.output"].get<std::string>().find("can't find"),
            std::string::npos)
      << missing.dump();
  EXPECT_EQ(missing["status"]["code"], 2);
}

}  // namespace
}  // namespace quorlane::workspace
