/*
 * Restarts Claude Code in an existing tmux pane and checks that it stays up. DoRestartClaude
 * resolves claude, runs the shared update step, builds a fresh or a resume command run in the work
 * directory, respawns the pane with -k, waits options.verifyDelay, and then asks tmux whether the
 * pane is dead. Each failure on that path goes through the fail lambda, which records the error on
 * the tracing span and ends it; success ends the span as well. RestartClaudeForControl is the
 * control entry point and uses the main window and default options.
 */
#include "workspace/restart.hpp"

#include <thread>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "telemetry/tracing.hpp"
#include "workspace/claude_command.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::workspace {
namespace {

// When Claude Code ends, the pane shows its exit status and the shell ends with it.
constexpr const char* kExitReporter =
    R"(; rc=$?; printf '\n[claude] exited rc=%s\n' "$rc" 1>&2; exit $rc)";

// The failure of a tmux call as an error: a tmux that did not start, or its exit status.
std::optional<Error> callError(const Result<RunResult>& result) {
  // Checked in order: a tmux that never ran, then a timeout, then a nonzero exit; nullopt means
  // success.
  if (!result) return result.error();
  if (result->timed_out) return Error{"signal: killed (time limit)"};
  if (result->exit_code != 0) return Error{"exit status " + std::to_string(result->exit_code)};
  return std::nullopt;
}

std::string tail(const std::string& text, size_t n) {
  // Example: n = 2000 and a 5000-byte text keep bytes 3000 to 4999; a shorter text is returned
  // whole.
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

Status DoRestartClaude(const std::string& sessionName, bool resume,
                       const std::string& claudeSessionID, const std::string& paneId,
                       const RestartOptions& options) {
  // An empty paneId means the "main" window; the target is always pane 0 of that window.
  const std::string window = paneId.empty() ? "main" : paneId;
  const std::string target = sessionName + ":" + window + ".0";
  core::Debugf("[restart] starting restart for target={}", target);

  auto span = telemetry::Tracer().StartSpan("quorlane.claude.restart");
  span.SetAttribute("tmux.session", sessionName);
  span.SetAttribute("tmux.target", target);
  span.SetAttribute("pane.window", window);
  span.SetAttribute("claude.session_id", claudeSessionID);
  span.SetAttribute("claude.resume", resume);
  // Every error return goes through this lambda, so the span is ended exactly once on those paths.
  auto fail = [&](Error error) -> Status {
    span.RecordError(error.message);
    span.SetStatus(telemetry::StatusCode::kError, error.message);
    span.End();
    return tl::unexpected(std::move(error));
  };

  const std::string claudePath = LookPath("claude");
  if (claudePath.empty()) {
    const Error notFound{"exec: \"claude\": executable file not found in $PATH"};
    core::Debugf("[restart] claude not found: {}", notFound.message);
    return fail(Wrap("claude not found", notFound));
  }
  ensureClaudeUpToDate(claudePath);

  // Resume without a session id falls back to a fresh start.
  const std::string command = withWorkDir(
      resume && !claudeSessionID.empty() ? buildClaudeResumeCommand(claudePath, claudeSessionID)
                                         : buildClaudeCommand(claudePath, claudeSessionID));
  span.SetAttribute("claude.command", command);
  core::Debugf("[restart] respawning pane with: {}", command);

  TmuxCall respawn;
  // -k kills whatever still runs in the pane before the new command starts, and kExitReporter
  // keeps Claude's exit status visible in the pane.
  respawn.args = {"respawn-pane", "-k", "-t", target, "sh", "-c", command + kExitReporter};
  respawn.combine_output = true;
  auto respawned = Tmux(respawn);
  if (auto error = callError(respawned)) {
    // Output exists only when tmux itself ran.
    const std::string output = respawned ? Trim(respawned->out) : std::string();
    core::Debugf("[restart] respawn-pane failed: {} (output: {})", error->message, output);
    span.SetAttribute("tmux.output", output);
    return fail(Wrap("respawn-pane failed", *error));
  }

  std::this_thread::sleep_for(options.verifyDelay);

  auto dead = Tmux({"display-message", "-t", target, "-p", "#{pane_dead}"});
  // When the target cannot be queried, the session's remaining window names are put on the span to
  // show what is left.
  if (auto error = callError(dead)) {
    std::vector<std::string> windows;
    if (auto listed = Tmux({"list-windows", "-t", sessionName, "-F", "#{window_name}"});
        listed && listed->ok()) {
      for (const auto& line : Split(Trim(listed->out), '\n')) {
        if (auto name = Trim(line); !name.empty()) windows.push_back(name);
      }
      span.SetAttribute("tmux.windows_after", windows);
    }
    core::Debugf("[restart] post-respawn display-message failed: {} (windows: [{}])",
                 error->message, Join(windows, " "));
    return fail(Wrap("pane " + Quote(window) + " not found after respawn", *error));
  }

  // "1" means the respawned process had already exited within the delay; the last 2000 bytes of
  // the screen are kept as evidence.
  if (Trim(dead->out) == "1") {
    std::string capture;
    if (auto captured = Tmux({"capture-pane", "-p", "-t", target}); captured) {
      capture = tail(Trim(captured->out), 2000);
    }
    span.SetAttribute("pane.last_capture", capture);
    Error died{"pane " + Quote(window) + " died within 1s of respawn — claude exited immediately"};
    core::Debugf("[restart] {}\npane capture (last 2KB):\n{}", died.message, capture);
    return fail(std::move(died));
  }

  span.SetAttribute("respawn.verified", true);
  core::Debugf("[restart] restart complete");
  span.End();
  return Ok();
}

Status RestartClaudeForControl(const std::string& sessionName, bool resume,
                               const std::string& claudeSessionID,
                               const std::vector<std::string>&) {
  // The extra arguments are ignored; the main window and default options are used.
  return DoRestartClaude(sessionName, resume, claudeSessionID);
}

}  // namespace quorlane::workspace
