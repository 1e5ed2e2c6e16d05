/*
 * Locates the CLI installed under the source tree's node_modules and prepares a throwaway HOME for
 * it. PrepareClaudeHome writes config that marks onboarding done, trusts the listed directories
 * and approves the test key. ClaudeCodeEnv builds a complete environment that points the CLI at
 * that HOME and at a model server URL.
 */
#include "support/claude_code.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/stand_ins.hpp"

namespace quorlane::testing {
namespace {

constexpr const char* kClaudeBinary = "node_modules/@anthropic-ai/claude-code/bin/claude.exe";

std::string sourceDir() {
  const char* dir = std::getenv("QUORLANE_SOURCE_DIR");
  // Unlike browser.cpp there is no compiled-in fallback, so an unset variable makes ClaudeCodePath
  // return empty.
  return dir != nullptr ? dir : "";
}

void writeJson(const std::string& path, const Json& value) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The file is written with mode 0600 through WriteFileAtomic, and a failed write throws.
  if (!WriteFileAtomic(path, DumpJson(value, 2), 0600)) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

std::string ClaudeCodePath() {
  const std::string path = sourceDir() + "/" + kClaudeBinary;
  if (sourceDir().empty() || ::access(path.c_str(), X_OK) != 0) return "";
  return path;
}

std::string ClaudeCodeCommandDir() {
  return sourceDir() + "/node_modules/.bin";
}

std::string ClaudeCodeMissing() {
  return "the real Claude Code is missing (" + std::string(kClaudeBinary) + " under " +
         (sourceDir().empty() ? std::string("$QUORLANE_SOURCE_DIR") : sourceDir()) +
         "): run scripts/setup-npm";
}

void PrepareClaudeHome(const std::string& home, const std::vector<std::string>& trusted_dirs) {
  const std::string key = kClaudeApiKey;
  Json projects = Json::object();
  for (const auto& dir : trusted_dirs) {
    projects[dir] = Json{{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}};
  }
  writeJson(
      home + "/.claude.json",
      Json{{"hasCompletedOnboarding", true},
           {"customApiKeyResponses", Json{{"approved", Json::array({key.substr(key.size() - 20)})},
                                          {"rejected", Json::array()}}},
           {"projects", projects}});
  writeJson(home + "/.claude/settings.json", Json{{"skipDangerousModePermissionPrompt", true},
                                                  {"enableAllProjectMcpServers", true}});
}

std::vector<std::string> ClaudeCodeEnv(const std::string& home, const std::string& model_url) {
  return {"HOME=" + home,
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "TERM=xterm-256color",
          "ANTHROPIC_BASE_URL=" + model_url,
          std::string("ANTHROPIC_API_KEY=") + kClaudeApiKey,
          "DISABLE_TELEMETRY=1",
          "DISABLE_AUTOUPDATER=1",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
          "IS_SANDBOX=1",
          "ENABLE_TOOL_SEARCH=false"};
}

std::string BuiltPluginDir() {
  return BuiltTool("src/app/claude-plugin");
}

}  // namespace quorlane::testing
