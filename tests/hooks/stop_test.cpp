// The stop gate: the report of the agent's last words, the commit gate on a real git
// repository, the live-broadcast gate against a real control server, and the agent gate on
// a private tmux server.
#include <gtest/gtest.h>

#include <mutex>

#include "control/control_server.hpp"
#include "hook_fixture.hpp"
#include "hooks/stop.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/private_tmux.hpp"

namespace quorlane::hooks {
namespace {

// Fixed opening of the live-gate refusal. The test checks only that the reason starts with this
// text, so the wording after it can change without breaking the test.
constexpr const char* kCallStopBroadcastStart =
    "Before finishing, you must call the stop_broadcast MCP tool";

// Adds a real control server to the hook-running fixture. Its message handler records only stop
// messages. A git helper runs commands in the workspace with a fixed identity.
class StopTest : public HookRunTest {
 protected:
  // The orchestrator's control API in the given phase, recording the stops it is sent.
  void startControl(const std::string& phase) {
    // The phase is set before the status is handed to the server, so the server starts out in the
    // requested phase.
    status.Phase = phase;
    auto server = control::StartControlServer(
        status,
        [this](core::UiMsg msg) {
          // Every other UI message is accepted and dropped; only ControlStopMsg values are kept.
          if (auto* stop = std::get_if<core::ControlStopMsg>(&msg)) {
            // takeStops reads the same vector, so both the writer and the reader take stops_mu.
            std::lock_guard lock(stops_mu);
            stops.push_back(*stop);
          }
          return true;
        },
        nullptr);
    // A failed ASSERT inside a void helper returns only from startControl. The test then goes on
    // with control_server still null, and TearDown and later checks treat that as no socket.
    ASSERT_TRUE(server) << server.error().message;
    control_server = std::move(*server);
  }
  // Returns a copy taken under the lock, so stops that arrive later do not change what the caller
  // holds.
  std::vector<core::ControlStopMsg> takeStops() {
    std::lock_guard lock(stops_mu);
    return stops;
  }
  // Runs the stop hook with the workspace as cwd and the fixture's transcript. Entries in
  // extra_env such as "ORVANTA_AUTO_GIT=1" turn gates on for this one run.
  RunResult stop(std::vector<std::string> extra_env = {}) {
    return hook({"stop"}, Json{{"cwd", workspace}, {"transcript_path", transcript}},
                std::move(extra_env));
  }
  void git(const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {"git", "-C", workspace};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // A minimal environment: a fixed PATH, the fixture's home, and author and committer identity.
    // This lets commit succeed without any user git configuration.
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin",   "HOME=" + home.path(),
                                     "GIT_AUTHOR_NAME=t",    "GIT_AUTHOR_EMAIL=t@example.com",
                                     "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com"};
    // Any git failure aborts the helper through the ASSERT below, with git's error message.
    auto r = RunChecked(o);
    ASSERT_TRUE(r) << r.error().message;
  }
  void TearDown() override {
    // The socket is cleaned only if a server was started; tests that never call startControl leave
    // control_server null.
    if (control_server) control::CleanupControlSocket(control_server);
  }

  core::SharedStatus status;
  std::unique_ptr<control::ControlServer> control_server;
  std::mutex stops_mu;
  std::vector<core::ControlStopMsg> stops;
};

TEST_F(StopTest, ReportsLastWordsOnlyWhenThereAreAny) {
  startControl("live");
  writeTranscript(
      "{\"type\":\"assistant\",\"message\":{\"usage\":{\"output_tokens\":4},\"content\":["
      "{\"type\":\"text\",\"text\":\"All done.\"},{\"type\":\"text\",\"text\":\"Bye\"}]}}\n"
      "{\"type\":\"assistant\",\"isSidechain\":true,\"message\":{\"content\":["
      "{\"type\":\"text\",\"text\":\"side\"}]}}\n");
  auto r = stop();  // neither job mode nor auto-git: never refuses, whatever the phase
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // One report is expected: the two main-chain text blocks and the side-chain block are sent
  // together.
  auto records = posted();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["subtype"], "assistant_response");
  // Text blocks are joined with line feeds in transcript order, and the side-chain record's text
  // is included.
  EXPECT_EQ(records[0]["text"], "All done.\nBye\nside");
  EXPECT_EQ(records[0]["usage"]["output_tokens"], 4);
  // Both transcript lines travel with the report.
  EXPECT_EQ(records[0]["transcriptLines"].size(), 2u);

  // The reader resumes from its cursor, so the second stop sees only this user line, which has no
  // text and no usage.
  std::ofstream(transcript, std::ios::app) << "{\"type\":\"user\",\"message\":{}}\n";
  EXPECT_EQ(stop().exit_code, 0);
  EXPECT_EQ(posted().size(), 1u) << "no text and no usage: no report";
  // Job mode is off, so even in the live phase no stop was sent to the control server.
  EXPECT_TRUE(takeStops().empty());
}

TEST_F(StopTest, CommitGateListsUncommittedFiles) {
  git({"init", "-q"});
  std::ofstream(workspace + "/a.txt") << "one";
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});

  // After one commit the tree is clean, so the gate passes.
  EXPECT_EQ(stop({"ORVANTA_AUTO_GIT=1"}).exit_code, 0) << "clean repository";

  std::ofstream(workspace + "/a.txt") << "two";
  auto r = stop({"ORVANTA_AUTO_GIT=1"});
  // The commit gate refuses with exit 1 and a JSON block decision on stdout. The live gate uses
  // exit 2.
  EXPECT_EQ(r.exit_code, 1);
  auto answer = ParseJson(r.out);
  ASSERT_TRUE(answer) << r.out;
  EXPECT_EQ((*answer)["decision"], "block");
  // Files are listed as a status code, a space and the path, as in "M a.txt". The default guidance
  // is used because no hint is set.
  EXPECT_EQ((*answer)["reason"],
            "You have uncommitted changes \u2014 commit them before finishing the session.\n\n"
            "Commit message guidance: Use semantic commits: feat(scope): description\n\n"
            "Uncommitted files:\nM a.txt");
  // Only the value "1" turns the gate on; with "true" the modified file is let through.
  EXPECT_EQ(stop({"ORVANTA_AUTO_GIT=true"}).exit_code, 0);

  git({"commit", "-q", "-am", "second"});
  std::filesystem::create_directories(workspace + "/.claude");
  std::ofstream(workspace + "/.claude/settings.json") << "{}";
  r = stop({"ORVANTA_AUTO_GIT=1", "ORVANTA_COMMIT_MESSAGE_HINT=say why"});
  EXPECT_EQ(r.exit_code, 1);
  // The search runs over the raw JSON text, where line feeds appear as escaped \n. The hint takes
  // the place of the default guidance after "guidance: ".
  EXPECT_NE(r.out.find("guidance: say why\\n\\nUncommitted files:\\n?? .claude/"),
            std::string::npos)
      << r.out;
}

// Uncommitted work is refused first: the live-broadcast gate neither counts the attempt nor
// ends the broadcast while the agent still has work to commit.
TEST_F(StopTest, CommitRefusalComesBeforeTheLiveGate) {
  git({"init", "-q"});
  std::ofstream(workspace + "/a.txt") << "one";
  startControl("live");
  // Both gates are on and a.txt is untracked, so the commit gate answers first.
  auto r = stop({"ORVANTA_AUTO_GIT=1", "ORVANTA_JOB_MODE=1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("You have uncommitted changes"), std::string::npos) << r.out;
  // The live gate never ran: its counter reads 0 and no counter file was created.
  EXPECT_EQ(readStopBlockCount(session.SessionID), 0);
  EXPECT_FALSE(
      std::filesystem::exists(core::TranscriptCursorDir(session.SessionID) + "/stop_blocks"));
  EXPECT_TRUE(takeStops().empty());

  // Once committed, the live gate takes its turn.
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  r = stop({"ORVANTA_AUTO_GIT=1", "ORVANTA_JOB_MODE=1"});
  // With a clean tree the live gate refuses with exit 2 and counts this first attempt.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(readStopBlockCount(session.SessionID), 1);
}

TEST_F(StopTest, CommitGatePassesOutsideARepository) {
  EXPECT_EQ(stop({"ORVANTA_AUTO_GIT=1"}).exit_code, 0);
}

TEST_F(StopTest, LiveBroadcastIsRefusedTwiceThenEnded) {
  startControl("live");
  // In job mode during a live phase, the first two attempts are refused with exit 2, and the
  // counter goes to 1 and then 2.
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    auto r = stop({"ORVANTA_JOB_MODE=1"});
    EXPECT_EQ(r.exit_code, 2);
    auto answer = ParseJson(r.out);
    ASSERT_TRUE(answer) << r.out;
    std::string reason = (*answer)["reason"];
    EXPECT_EQ(reason.rfind(kCallStopBroadcastStart, 0), 0u);
    // The same reason goes to stderr with a trailing line feed, as well as into the JSON on
    // stdout.
    EXPECT_EQ(r.err, reason + "\n");
    EXPECT_EQ(readStopBlockCount(session.SessionID), i);
  }
  // The third attempt passes, and the hook sends one stop marked incomplete to the control server.
  auto r = stop({"ORVANTA_JOB_MODE=1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  auto sent = takeStops();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Conclusion, "incomplete");
  EXPECT_EQ(sent[0].Message, "Session ended without explicit stop_broadcast call");
}

TEST_F(StopTest, LiveGatePassesWhenNotLiveOrUnreachable) {
  // No server has been started yet, so there is no socket to reach and the gate passes.
  EXPECT_EQ(stop({"ORVANTA_JOB_MODE=1"}).exit_code, 0) << "no control socket";
  for (const char* phase : {"stopping", "menu"}) {
    SCOPED_TRACE(phase);
    // Removes the previous pass's server before starting one in the next phase.
    if (control_server) control::CleanupControlSocket(control_server);
    startControl(phase);
    auto r = stop({"ORVANTA_JOB_MODE=1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
  // Neither the unreachable case nor the non-live phases wrote the counter file or sent a stop.
  EXPECT_FALSE(
      std::filesystem::exists(core::TranscriptCursorDir(session.SessionID) + "/stop_blocks"));
  EXPECT_TRUE(takeStops().empty());
}

TEST_F(StopTest, StopBlockCounterReadsLeniently) {
  struct Case {
    const char* text;
    int want;
  };
  // Only a whole number, with optional surrounding whitespace, is accepted. "x", an empty file and
  // "3abc" all read as 0.
  const Case cases[] = {{"1", 1}, {" 2\n", 2}, {"x", 0}, {"", 0}, {"3abc", 0}};
  const std::string file = core::TranscriptCursorDir("s9") + "/stop_blocks";
  EXPECT_EQ(readStopBlockCount("s9"), 0) << "missing file";
  writeStopBlockCount("s9", 1);
  // The writer stores the bare number with no line feed.
  EXPECT_EQ(ReadFile(file).value_or(""), "1");
  for (const auto& c : cases) {
    // Each case overwrites the counter file directly, bypassing writeStopBlockCount.
    ASSERT_TRUE(WriteFileAtomic(file, c.text, 0644));
    EXPECT_EQ(readStopBlockCount("s9"), c.want) << c.text;
  }
}

// The agent gate reads the text of the pane named by TMUX_PANE; a pane showing "2 local agents"
// holds the stop.
TEST_F(StopTest, RunningBackgroundAgentsHoldTheAgent) {
  testing::PrivateTmux tmux;
  // The sleep keeps the pane alive, so its printed text stays readable.
  ASSERT_TRUE(tmux.NewSession("agents", "printf '  2 local agents\\n'; sleep 30"));
  ASSERT_TRUE(tmux.WaitForText("agents", "2 local agents"));
  // The pane id comes from display-message, with the trailing line feed trimmed.
  std::string pane = Trim(tmux.Tmux({"display-message", "-p", "-t", "agents", "#{pane_id}"}).out);
  ScopedEnv pane_env("TMUX_PANE", pane);
  ScopedEnv job("ORVANTA_JOB_MODE", "1");
  HookInput in;
  in.session = session;
  in.cwd = workspace;
  StopOptions options;
  // A short wait keeps the test fast; the refusal comes only after this whole period has passed.
  options.agent_wait = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  // handleStopInput is called directly rather than through hook, so StopOptions can shorten the
  // wait.
  HookOutcome outcome = handleStopInput(in, options);
  EXPECT_GE(std::chrono::steady_clock::now() - started, options.agent_wait);
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "Background agents are still running. Waiting for them to complete.\n");

  tmux.Tmux({"kill-session", "-t", "agents"});
  ASSERT_TRUE(tmux.NewSession("idle", "printf 'no agents here\\n'; sleep 30"));
  ASSERT_TRUE(tmux.WaitForText("idle", "no agents here"));
  ScopedEnv idle_pane("TMUX_PANE",
                      Trim(tmux.Tmux({"display-message", "-p", "-t", "idle", "#{pane_id}"}).out));
  // The idle pane lets the agent gate pass. The live gate then passes because this test starts no
  // control server.
  EXPECT_EQ(handleStopInput(in, options).status, 0) << "not live: no control socket";
}

}  // namespace
}  // namespace quorlane::hooks
