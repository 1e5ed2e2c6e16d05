#pragma once
// The real Claude Code from the project's npm packages (node_modules at the source root),
// run offline against the model stand-in: where it is, the environment that keeps it on
// 127.0.0.1, and a home prepared so that it starts without asking anything.

#include <string>
#include <vector>

namespace quorlane::testing {

// Claude Code's native binary, or "" when node_modules lacks it.
std::string ClaudeCodePath();
// The directory with the `claude` command (node_modules/.bin), for PATH.
std::string ClaudeCodeCommandDir();
// Why the real-agent tests skip when ClaudeCodePath() is "".
std::string ClaudeCodeMissing();

// The API key the tests hand to Claude Code (any text does for the stand-in).
inline constexpr const char* kClaudeApiKey = "sk-ant-quorlane-test-key-0123456789abcdef";

// Writes ~/.claude.json (onboarding done, the key approved, each directory trusted) and
// ~/.claude/settings.json (the bypass warning accepted, the project's MCP servers enabled).
void PrepareClaudeHome(const std::string& home, const std::vector<std::string>& trusted_dirs);

// HOME, PATH and the variables that point Claude Code at the model stand-in and keep it from
// calling anything else. MCP tools are offered directly instead of behind a tool search.
std::vector<std::string> ClaudeCodeEnv(const std::string& home, const std::string& model_url);

// The plug-in that wires Claude Code's events to `quorlane hook`: claude-plugin beside the
// built executable.
std::string BuiltPluginDir();

}  // namespace quorlane::testing
