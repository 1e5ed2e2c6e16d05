/*
 * Ends a broadcast in a fixed order. It waits for the relays to flush, posts the end event,
 * records the outcome on a span, and deletes the session file and transcript cursors. It then
 * kills each ttyd that is still the one started and closes the tmux sessions unless in resume
 * mode. Failures along the way are logged or ignored, so the function always returns
 * StreamStoppedMsg.
 */
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "orchestrator/stream.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/subprocess.hpp"
#include "telemetry/tracing.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::orchestrator {

core::UiMsg StopStream(const StopStreamArgs& args, const StopDeps& deps) {
  telemetry::Span span = telemetry::Tracer().StartSpan("quorlane.stream.stop");
  span.SetAttribute("session.id", args.SessionID);

  // Running relays still carry the last metadata, hook events and transcript increments.
  core::WriteStderrLine("[stop] Graceful shutdown: waiting 10s for final metadata flush...");
  // Blocks for the whole FlushWait, even when everything has already flushed.
  std::this_thread::sleep_for(deps.FlushWait);

  std::string server_host;
  // Prefers the host recorded by the active session and falls back to the configured host when
  // none is recorded.
  if (auto active = core::FindActiveSession(); active && !active->ServerHost.empty()) {
    server_host = active->ServerHost;
  } else {
    server_host = core::GetServerHost();
  }

  const core::ControlStopMsg& t = args.Texts;
  OrderedJson event;
  event["sessionId"] = args.SessionID;
  event["event"] = "end";
  // Empty texts are left out of the event rather than sent as empty fields.
  if (!t.Message.empty()) event["message"] = t.Message;
  if (!t.Conclusion.empty()) event["conclusion"] = t.Conclusion;
  if (!t.GitCommit.empty()) event["gitCommit"] = t.GitCommit;
  if (!t.GitBranch.empty()) event["gitBranch"] = t.GitBranch;
  if (!t.GitPushError.empty()) event["gitPushError"] = t.GitPushError;
  if (const std::string job = Getenv("ORVANTA_JOB_ID"); !job.empty()) event["jobId"] = job;
  if (auto sent = HttpPostJson(ServiceURL(server_host, "/api/lives/session-event"), DumpJson(event),
                               {}, deps.ServiceTimeout);
      !sent) {
    core::Debugf("[stop] end event failed: {}", sent.error().message);
  }

  // Only a non-success conclusion marks the span failed; success is recorded only when a message
  // comes with it. Example: "failure" with no message gives the status text "failure".
  if (!t.Conclusion.empty()) {
    if (t.Conclusion == "success") {
      if (!t.Message.empty()) {
        span.SetAttribute("station.conclusion", "success");
        span.SetAttribute("station.completion_message", t.Message);
      }
    } else {
      const std::string description = t.Message.empty() ? t.Conclusion : t.Message;
      span.SetStatus(telemetry::StatusCode::kError, description);
      span.SetAttribute("station.conclusion", t.Conclusion);
      span.SetAttribute("station.completion_message", description);
    }
  }

  core::DeleteSessionFile(args.SessionID);
  std::error_code ec;
  // Removal errors land in ec and are ignored.
  std::filesystem::remove_all(core::TranscriptCursorDir(args.SessionID), ec);

  // Only a process that is still the ttyd we started: its pid may have passed to another.
  for (const auto& pane : args.Panes) {
    if (pane.TtydPID > 0) SignalProcess(pane.TtydPID, pane.TtydStartTime, SIGKILL);
  }
  // The main ttyd is killed separately from Panes, by its own pid and start time.
  if (args.MainTtydPID > 0) SignalProcess(args.MainTtydPID, args.MainTtydStartTime, SIGKILL);

  // In resume mode the tmux sessions stay, so Claude Code keeps its state for a later start.
  if (!args.ResumeMode) {
    // The per-pane ttyd sessions are closed first, then the main session.
    for (const auto& pane : args.Panes) {
      (void)workspace::Tmux({"kill-session", "-t", args.TmuxSession + "-ttyd-" + pane.PaneId});
    }
    (void)workspace::Tmux({"kill-session", "-t", args.TmuxSession});
  }
  span.End();
  return core::StreamStoppedMsg{};
}

}  // namespace quorlane::orchestrator
