#pragma once
// The orchestrator's option scan: two passes over the same arguments, then environment
// fallbacks. Nothing is ever rejected; incomplete options are skipped.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorlane::app {

struct OrchestratorOptions {
  std::map<std::string, std::string> Attrs;
  std::vector<std::string> PluginNames;
  std::string ResumeSessionID;
  bool ResumeMode = false;
  std::string BroadcastID;
  std::string ClaudeResumeID;
  bool operator==(const OrchestratorOptions&) const = default;
};

using EnvFn = std::function<std::string(const char*)>;

// The process environment (empty text for unset variables).
EnvFn EnvLookup();

// args excludes the program name.
OrchestratorOptions ScanOrchestratorOptions(const std::vector<std::string>& args, const EnvFn& env);

}  // namespace quorlane::app
