#pragma once
// Claude Code's command line, built from the path of `claude`, a Claude session id and the
// QUORLANE_* variables of the orchestrator's environment. The result is run with `sh -c`
// in a tmux window; file contents named by variables are read by that shell at launch.
// Every flag builder returns "" or a piece that begins with one blank.

#include <chrono>
#include <mutex>
#include <string>

namespace quorlane::workspace {

// " --plugin-dir <dir>" for the plug-in directory beside the executable, then one for each
// non-blank entry of QUORLANE_EXTRA_PLUGINS (":"-separated).
std::string buildPluginFlags();
// Same, with the directory beside the executable given (tests; "" for none).
std::string buildPluginFlags(const std::string& pluginDir);

// QUORLANE_CLAUDE_MODEL (quoted) wins over QUORLANE_CLAUDE_MODEL_TIER (haiku|sonnet|opus).
std::string buildModelFlag();
// QUORLANE_CLAUDE_EFFORT: low|medium|high|xhigh|max.
std::string buildEffortFlag();
// The prompt file is read by the shell at launch ("$(cat '<file>')"); else the quoted text.
std::string buildAppendSystemPromptFlag();
// The appended system prompt as text, for stream start.
std::string readAppendSystemPrompt();
// A positional first prompt read from QUORLANE_INITIAL_PROMPT_FILE by the shell at launch;
// "" when the file is missing or empty (reported on a span and on standard error).
std::string buildInitialPromptArg();
// " --session-id <id>" for a version-4 UUID; anything else is dropped.
std::string claudeSessionIDFlag(const std::string& sessionID);

// First entry of QUORLANE_ALLOWED_DIRECTORIES, else git's top level of the current
// directory, else "".
std::string resolveWorkDir();
// "cd <dir> && <command>" when resolveWorkDir gives a directory, else the command. The
// directory is shell-quoted, so a blank or quote in it cannot break or extend the command.
std::string withWorkDir(const std::string& command);

std::string buildClaudeCommand(const std::string& claudePath, const std::string& sessionID);
// --resume <id> for a version-4 UUID, else --continue; the first prompt comes after it.
std::string buildClaudeResumeCommand(const std::string& claudePath, const std::string& sessionID);

// Updates (or pins, with CLAUDE_VERSION) the installed Claude Code once. Failures are
// logged and ignored: the installed claude keeps working.
class ClaudeUpdater {
 public:
  explicit ClaudeUpdater(std::chrono::milliseconds limit = std::chrono::seconds(120))
      : m_limit(limit) {}
  // Runs the update the first time; later callers return at once, concurrent ones wait.
  void Ensure(const std::string& claudePath);

 private:
  void run(const std::string& claudePath);
  std::chrono::milliseconds m_limit;
  std::once_flag m_once;
};

// The process-wide update step: the first pane spawn or restart pays for it.
void ensureClaudeUpToDate(const std::string& claudePath);

// Whether CLAUDE_AUTO_UPDATE_DISABLED holds 1, on, yes or true (trimmed, any case).
bool claudeAutoUpdateDisabled();

}  // namespace quorlane::workspace
