/*
 * Runs the Stop hook: it first forwards new transcript text and token usage, then applies gates
 * that can refuse to let the agent stop. With ORVANTA_AUTO_GIT=1, uncommitted work refuses with
 * status 1. With ORVANTA_JOB_MODE=1, running background agents or a live broadcast refuse with
 * status 2. Live-broadcast refusals are counted in a stop_blocks file in the broadcast's cursor
 * directory. Once kMaxStopBlocks is reached, the hook ends the broadcast itself through the
 * control socket and lets the agent stop.
 */
#include "hooks/stop.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "control/control_client.hpp"
#include "control/control_server.hpp"
#include "core/debug.hpp"
#include "hooks/metadata.hpp"
#include "hooks/transcript.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::hooks {
namespace {

constexpr const char* kStopBlocksFile = "stop_blocks";
// Stored counts 0 and 1 refuse; a count of 2 or more lets the stop through.
constexpr int kMaxStopBlocks = 2;

constexpr const char* kAgentsRunning =
    "Background agents are still running. Waiting for them to complete.";
constexpr const char* kCallStopBroadcast =
    "Before finishing, you must call the stop_broadcast MCP tool to finalize the session.\n\n"
    "This tool records what was accomplished and triggers proper session cleanup.\n\n"
    "Tool: stop_broadcast\nParameters:\n  - message (string): A concise summary of what was "
    "accomplished this session\n  - conclusion (string): One of \"success\", \"failure\", or "
    "\"cancelled\"\n\nExample: call stop_broadcast with message=\"Implemented feature X and "
    "wrote tests\" conclusion=\"success\"\n\nPlease call stop_broadcast now, then you may "
    "finish.";

// The reason goes to standard output as the decision and to standard error too: with exit
// status 2 Claude Code passes standard error to the agent and ignores standard output.
HookOutcome refuse(int status, const std::string& reason) {
  // With status 1 standard error is empty, so only the JSON decision carries the reason.
  return {status, DumpJson(Json{{"decision", "block"}, {"reason", reason}}),
          status == 2 ? reason + "\n" : std::string()};
}

void postStopReport(const HookInput& in) {
  // Reads only the records since the previous hook and advances the cursor, so the same lines are
  // not reported twice.
  auto records = readTranscriptIncrement(in.session.SessionID, in.transcript_path);
  std::string text = extractAssistantText(records);
  auto usage = extractUsageFromTranscript(records);
  // Nothing is posted when there is neither text nor usage; raw records alone are not enough.
  if (text.empty() && !usage) return;
  Json record = NewMetadata(in.session, "assistant_response", NowSeconds());
  if (!text.empty()) record["text"] = text;
  if (usage) record["usage"] = *usage;
  if (!records.empty()) record["transcriptLines"] = Json(records);
  PostMetadataRecord(in.session, record);
}

// The porcelain status of the directory when there is uncommitted work, else none.
std::optional<std::string> uncommittedWork(const std::string& dir, const StopOptions& options) {
  RunOptions run;
  run.argv = {"git", "-C", dir, "status", "--porcelain"};
  run.timeout = options.git_timeout;
  auto result = Run(run);
  // A git that fails, times out or finds no repository counts as no uncommitted work, so this gate
  // lets the agent finish.
  if (!result || !result->ok()) return std::nullopt;
  std::string listed = Trim(result->out);
  if (listed.empty()) return std::nullopt;
  return listed;
}

bool backgroundAgentsRunning() {
  const std::string pane = Getenv("TMUX_PANE");
  if (pane.empty()) return false;
  // Looks at the visible text of the agent's tmux pane for a count such as "3 local agents".
  // Outside tmux, or when the capture fails, no agents are assumed.
  auto captured = workspace::Tmux({"capture-pane", "-p", "-t", pane});
  if (!captured || captured->exit_code != 0) return false;
  static const RE2 kLocalAgents("\\d+ local agents");
  return RE2::PartialMatch(captured->out, kLocalAgents);
}

bool broadcastLive() {
  // Any failure to reach the control server or parse its reply counts as not live, which lets the
  // agent stop.
  auto reply = control::ControlHTTPRequest(control::ControlSocketPath(), "GET", "/status");
  if (!reply) return false;
  auto status = ParseJson(*reply);
  return status && JsonStr(*status, "phase") == "live";
}

}  // namespace

// A missing file, or content that is not a plain integer after trimming, reads as 0. For example,
// "2\n" gives 2 and "2x" gives 0.
int readStopBlockCount(const std::string& session_id) {
  auto text = ReadFile(JoinPath(core::TranscriptCursorDir(session_id), kStopBlocksFile));
  if (!text) return 0;
  std::string trimmed = Trim(*text);
  int count = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), count);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return 0;
  return count;
}

// Errors creating the directory or writing the file are ignored.
void writeStopBlockCount(const std::string& session_id, int count) {
  const std::string dir = core::TranscriptCursorDir(session_id);
  (void)MakeDirs(dir, 0755);
  (void)WriteFileAtomic(JoinPath(dir, kStopBlocksFile), std::to_string(count), 0644);
}

HookOutcome handleStopInput(const HookInput& in, const StopOptions& options) {
  // The report goes out before any gate, so it is posted even when stopping is refused.
  postStopReport(in);

  if (Getenv("ORVANTA_AUTO_GIT") == "1") {
    if (auto listed = uncommittedWork(in.cwd, options)) {
      std::string hint = Getenv("ORVANTA_COMMIT_MESSAGE_HINT");
      if (hint.empty()) hint = "Use semantic commits: feat(scope): description";
      return refuse(1, fmt::format("You have uncommitted changes \u2014 commit them before "
                                   "finishing the session.\n\nCommit message guidance: "
                                   "{}\n\nUncommitted files:\n{}",
                                   hint, *listed));
    }
  }

  if (Getenv("ORVANTA_JOB_MODE") != "1") return {};
  if (backgroundAgentsRunning()) {
    // Sleeping before refusing slows the retry loop: every refused stop costs agent_wait.
    std::this_thread::sleep_for(options.agent_wait);
    return refuse(2, kAgentsRunning);
  }
  if (!broadcastLive()) return {};
  int blocks = readStopBlockCount(in.session.SessionID);
  if (blocks < kMaxStopBlocks) {
    writeStopBlockCount(in.session.SessionID, blocks + 1);
    return refuse(2, kCallStopBroadcast);
  }
  // The agent was asked twice: end the broadcast for it so it can never be held forever.
  (void)control::ControlHTTPRequestWithBody(
      control::ControlSocketPath(), "POST", "/stop-broadcast",
      DumpJson(Json{{"conclusion", "incomplete"},
                    {"message", "Session ended without explicit stop_broadcast call"}}));
  return {};
}

HookOutcome handleHookStop() {
  auto in = hookReadStdinAndFindSession();
  return in ? handleStopInput(*in) : HookOutcome{};
}

}  // namespace quorlane::hooks
