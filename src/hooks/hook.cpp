#include "hooks/hook.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/debug.hpp"
#include "hooks/agent_events.hpp"
#include "hooks/handlers.hpp"
#include "hooks/permission.hpp"
#include "hooks/stop.hpp"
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

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Claude Code waits for every hook process to end: a slow or unreachable collector may keep
// a hook at most this long after its answer is written, and its spans are lost after that.
constexpr auto kHookFlushLimit = std::chrono::milliseconds(1000);

HookOutcome usageError() {
  return {1, {}, std::string(kUsage)};
}

}  // namespace

HookOutcome HandleHookCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usageError();
  const HookHandler* handler = nullptr;
  for (const auto& entry : kHandlers) {
    if (args[0] == entry.word) handler = &entry;
  }
  const char* traceparent = std::getenv("TRACEPARENT");
  auto span = telemetry::Tracer().StartSpan(
      "quorlane.hook", telemetry::ContextFromTraceparent(traceparent ? traceparent : ""));
  span.SetAttribute("hook.type", args[0]);
  HookOutcome outcome = handler ? handler->run() : usageError();
  span.End();
  return outcome;
}

int RunHook(const std::vector<std::string>& args) {
  // Claude Code strips OTEL_* from a hook's environment; stream start handed them over.
  telemetry::RestoreHandedOverEnvironment();
  auto [shutdown, status] = telemetry::InitOTEL(kHookFlushLimit);
  if (!status) core::Debugf("[otel] {}", status.error().message);
  HookOutcome outcome = HandleHookCommand(args);
  // The answer goes out first; the spans are ended by now and the flush below may take up
  // to kHookFlushLimit.
  writeAll(1, outcome.out);
  writeAll(2, outcome.err);
  shutdown();
  return outcome.status;
}

}  // namespace quorlane::hooks
