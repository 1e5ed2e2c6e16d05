/*
 * Builds the orchestrator's options in two independent scans of the same arguments, then fills
 * identity values the arguments left empty from the environment. EnvLookup reads the real
 * environment; any other EnvFn can stand in for it.
 */
#include "app/orchestrator_options.hpp"

#include "core/ids.hpp"
#include "platform/format.hpp"

namespace quorlane::app {

EnvFn EnvLookup() {
  return [](const char* name) { return Getenv(name); };
}

OrchestratorOptions ScanOrchestratorOptions(const std::vector<std::string>& args, const EnvFn& env) {
  OrchestratorOptions o;
  const size_t n = args.size();

  // Pass 1: "--attr k v" pairs and "--plugin name".
  for (size_t k = 0; k < n;) {
    // Both key and value must follow, or the word is skipped alone; a repeated key keeps the last
    // value.
    if (args[k] == "--attr" && k + 2 < n) {
      o.Attrs[args[k + 1]] = args[k + 2];
      k += 3;
    } else if (args[k] == "--plugin" && k + 1 < n) {
      o.PluginNames.push_back(args[k + 1]);
      k += 2;
    } else {
      ++k;
    }
  }

  // Pass 2: identity options. Every argument is examined, option values included.
  for (size_t i = 0; i + 1 < n; ++i) {
    // The first "--session-id" or "--resume" ends the scan, so only one of them counts;
    // "--broadcast-id" keeps scanning, so its last value before that point wins.
    if (args[i] == "--session-id") {
      o.ResumeSessionID = args[i + 1];
      o.ResumeMode = false;
      break;
    }
    if (args[i] == "--broadcast-id") {
      o.BroadcastID = args[i + 1];
      continue;
    }
    if (args[i] == "--resume") {
      o.ResumeSessionID = core::ExtractSessionID(args[i + 1]);
      o.ResumeMode = true;
      break;
    }
  }

  // Fallbacks apply only to empty values; ClaudeResumeID comes from the environment alone.
  if (o.ResumeSessionID.empty()) o.ResumeSessionID = env("SESSION_ID");
  if (o.BroadcastID.empty()) o.BroadcastID = env("BROADCAST_ID");
  o.ClaudeResumeID = env("QUORLANE_RESUME_SESSION_ID");
  return o;
}

}  // namespace quorlane::app
