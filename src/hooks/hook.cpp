#include "hooks/hook.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "core/debug.hpp"
#include "hooks/agent_events.hpp"
#include "hooks/handlers.hpp"
#include "hooks/permission.hpp"
#include "hooks/stop.hpp"
#include "platform/files.hpp"
#include "telemetry/handover.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

constexpr std::string_view kUsage =
    "usage: quorlane hook "
    "<prompt|session|tool|post-tool|subagent-start|subagent-stop|stop|permission-request|pre-"
    "compact|post-compact>\n";

struct HookHandler {
  std::string_view word;
  HookOutcome (*run)();
};

constexpr HookHandler kHandlers[] = {
    {"prompt", handleHookPrompt},
    {"session", handleHookSession},
    {"tool", handleHookTool},
    {"post-tool", handleHookPostTool},
    {"guard", handleHookGuard},
    {"permission-request", handleHookPermissionRequest},
    {"stop", handleHookStop},
    {"subagent-start", handleHookSubagentStart},
    {"subagent-stop", handleHookSubagentStop},
    {"task-created", handleHookTaskCreated},
    {"task-completed", handleHookTaskCompleted},
    {"pre-compact", handleHookPreCompact},
    {"post-compact", handleHookPostCompact},
};

// Claude Code waits for every hook process to end: a slow or unreachable collector may keep
// a hook at most this long after its answer is written, and its spans are lost after that.
constexpr auto kHookFlushLimit = std::chrono::milliseconds(1000);

HookOutcome usageError() {
  return {1, {}, std::string(kUsage)};
}

}  // namespace

HookOutcome RunHookHandler(const std::string& word, const std::function<HookOutcome()>& handler) {
  const char* traceparent = std::getenv("TRACEPARENT");
  auto span = telemetry::Tracer().StartSpan(
      "quorlane.hook", telemetry::ContextFromTraceparent(traceparent ? traceparent : ""));
  span.SetAttribute("hook.type", word);
  HookOutcome outcome;
  std::optional<std::string> failure;
  try {
    outcome = handler();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    span.RecordError(*failure);
    span.SetStatus(telemetry::StatusCode::kError, "hook failed");
    core::DebugLog("hook {}: unexpected failure: {}", word, *failure);
    outcome = {0, {}, "quorlane hook " + word + ": unexpected failure: " + *failure + "\n"};
  }
  span.End();
  return outcome;
}

HookOutcome HandleHookCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError();
  const HookHandler* handler = nullptr;
  for (const auto& entry : kHandlers) {
    if (args[0] == entry.word) handler = &entry;
  }
  return RunHookHandler(args[0], handler ? handler->run : usageError);
}

int RunHook(const std::vector<std::string>& args) {
  // Claude Code strips OTEL_* from a hook's environment; stream start handed them over.
  telemetry::RestoreHandedOverEnvironment();
  auto [shutdown, status] = telemetry::InitOTEL(kHookFlushLimit);
  if (!status) core::Debugf("[otel] {}", status.error().message);
  HookOutcome outcome = HandleHookCommand(args);
  // The answer goes out first; the spans are ended by now and the flush below may take up
  // to kHookFlushLimit.
  (void)WriteAll(STDOUT_FILENO, outcome.out);
  (void)WriteAll(STDERR_FILENO, outcome.err);
  shutdown();
  return outcome.status;
}

}  // namespace quorlane::hooks
