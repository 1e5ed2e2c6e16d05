/*
 * Builds the shell command lines that start or resume the executable at claudePath in a workspace,
 * and runs its update once per process. Both builders share one prefix of options read from
 * environment variables; a value that is not accepted is dropped with a debug line. Session and
 * initial-prompt options follow the prefix. The strings are run by a shell: paths and texts are
 * quoted, and file contents are pulled in by $(cat …) when the command runs. ClaudeUpdater
 * performs the update or pinned install at most once, recording the outcome on a trace span.
 */
#include "workspace/claude_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::workspace {
namespace {

// Values are compared after trimming and lowering, so " High " matches "high".
constexpr std::array<const char*, 3> kValidModelTiers = {"haiku", "sonnet", "opus"};
constexpr std::array<const char*, 5> kValidEfforts = {"low", "medium", "high", "xhigh", "max"};

// The cast to unsigned char keeps a negative char away from tolower.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

template <size_t N>
bool isOneOf(const std::string& value, const std::array<const char*, N>& set) {
  return std::any_of(set.begin(), set.end(), [&](const char* v) { return value == v; });
}

// The path escaped for use inside single quotes (the quoting rule without the outer quotes).
std::string escapedInsideQuotes(const std::string& path) {
  // Relies on ShellQuote wrapping its result in one quote at each end. Stripping them lets the
  // path sit between the quotes of cat '…' inside a double-quoted $(…).
  const std::string quoted = ShellQuote(path);
  return quoted.substr(1, quoted.size() - 2);
}

// Options 1 to 6 of both commands: the executable, permissions, plug-ins, model, effort
// and the appended system prompt.
std::string commonPrefix(const std::string& claudePath) {
  // Each builder returns either an empty string or text beginning with a space, so they
  // concatenate directly in command-line order.
  return ShellQuoteIfNeeded(claudePath) + " --dangerously-skip-permissions" + buildPluginFlags() +
         buildModelFlag() + buildEffortFlag() + buildAppendSystemPromptFlag();
}

// The last n bytes of text.
std::string tail(const std::string& text, size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

std::string buildPluginFlags() {
  return buildPluginFlags(telemetry::PluginDir());
}

// Entries of QUORLANE_EXTRA_PLUGINS are split on ':', trimmed and home-expanded. Each one gets its
// own --plugin-dir after pluginDir's. An entry that ends up empty, such as the middle of "a::b",
// adds nothing.
std::string buildPluginFlags(const std::string& pluginDir) {
  std::string flags;
  if (!pluginDir.empty()) flags += " --plugin-dir " + ShellQuoteIfNeeded(pluginDir);
  const std::string extra = Getenv("QUORLANE_EXTRA_PLUGINS");
  if (extra.empty()) return flags;
  for (const auto& entry : Split(extra, ':')) {
    const std::string dir = ExpandHome(Trim(entry));
    if (!dir.empty()) flags += " --plugin-dir " + ShellQuoteIfNeeded(dir);
  }
  return flags;
}

// QUORLANE_CLAUDE_MODEL wins and is passed quoted but unchecked. The tier is read only without it
// and goes out unquoted, because it must be in kValidModelTiers. Example: "Opus" gives " --model
// opus"; "gpt" gives nothing but a debug line.
std::string buildModelFlag() {
  const std::string model = Trim(Getenv("QUORLANE_CLAUDE_MODEL"));
  if (!model.empty()) return " --model " + ShellQuote(model);
  const std::string tier = lower(Trim(Getenv("QUORLANE_CLAUDE_MODEL_TIER")));
  if (tier.empty()) return {};
  if (isOneOf(tier, kValidModelTiers)) return " --model " + tier;
  core::Debugf("[claude-cmd] dropping QUORLANE_CLAUDE_MODEL_TIER={}: unknown tier", Quote(tier));
  return {};
}

std::string buildEffortFlag() {
  const std::string effort = lower(Trim(Getenv("QUORLANE_CLAUDE_EFFORT")));
  if (effort.empty()) return {};
  if (isOneOf(effort, kValidEfforts)) return " --effort " + effort;
  core::Debugf("[claude-cmd] dropping QUORLANE_CLAUDE_EFFORT={}: not in low|medium|high|xhigh|max",
               Quote(effort));
  return {};
}

// A file takes precedence over inline text. The shell reads the file when the command runs, so it
// must exist then, not when the command is built.
std::string buildAppendSystemPromptFlag() {
  const std::string file = Getenv("QUORLANE_APPEND_SYSTEM_PROMPT_FILE");
  if (!file.empty()) {
    return " --append-system-prompt \"$(cat '" + escapedInsideQuotes(file) + "')\"";
  }
  const std::string text = Getenv("QUORLANE_APPEND_SYSTEM_PROMPT");
  if (!text.empty()) return " --append-system-prompt " + ShellQuote(text);
  return {};
}

// Same precedence as buildAppendSystemPromptFlag, but the text is read now. An unreadable file
// falls back to QUORLANE_APPEND_SYSTEM_PROMPT, while a readable empty one gives an empty result.
std::string readAppendSystemPrompt() {
  const std::string file = Getenv("QUORLANE_APPEND_SYSTEM_PROMPT_FILE");
  if (!file.empty()) {
    if (auto content = ReadFile(file)) return Trim(*content);
  }
  return Trim(Getenv("QUORLANE_APPEND_SYSTEM_PROMPT"));
}

// Emits a positional argument only for a file that exists with nonzero size; the shell reads its
// content at run time. Otherwise it records the cause on a span (stat's error for a missing file,
// size 0 for an empty one), logs it, and returns empty so the command runs without a prompt.
std::string buildInitialPromptArg() {
  const std::string file = Getenv("QUORLANE_INITIAL_PROMPT_FILE");
  if (file.empty()) return {};
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // errno is captured right after stat, before string and span calls can overwrite it.
  const int lookupErrno = exists ? 0 : errno;
  if (exists && st.st_size > 0) {
    return " \"$(cat '" + escapedInsideQuotes(file) + "')\"";
  }

  // Stays "<nil>" for an empty file, since stat succeeded and gave no error text.
  std::string errText = "<nil>";
  {
    auto span = telemetry::Tracer().StartSpan("quorlane.initial_prompt.missing");
    span.SetAttribute("file", file);
    span.SetAttribute("file.exists", exists);
    if (!exists) {
      errText = "stat " + file + ": " + std::strerror(lookupErrno);
      span.SetAttribute("error", errText);
      span.RecordError(errText);
      span.SetStatus(telemetry::StatusCode::kError, errText);
    } else {
      const std::string message = "QUORLANE_INITIAL_PROMPT_FILE points to empty file: " + file;
      span.SetAttribute("file.size", int64_t{0});
      span.RecordError(message);
      span.SetStatus(telemetry::StatusCode::kError, message);
    }
    span.End();
  }
  core::Debugf(
      "[stream] QUORLANE_INITIAL_PROMPT_FILE={} missing or empty (err={}) — dropping --prompt arg",
      file, errText);
  core::WriteStderrLine(fmt::format("[initial-prompt-missing] file={} exists={}", file, exists));
  return {};
}

// The id is appended unquoted. Anything IsUUIDv4 rejects, such as "abc", is dropped with a debug
// line.
std::string claudeSessionIDFlag(const std::string& sessionID) {
  if (sessionID.empty()) return {};
  if (core::IsUUIDv4(sessionID)) return " --session-id " + sessionID;
  core::Debugf("[claude-cmd] dropping --session-id {}: not a UUIDv4", Quote(sessionID));
  return {};
}

// Uses the first QUORLANE_ALLOWED_DIRECTORIES entry (text before the first ':'), so "~/w:/x" gives
// ~/w with home expanded. If that entry is empty, it asks git for the top-level of the current
// directory. A run failure, nonzero exit or 10-second timeout gives empty.
std::string resolveWorkDir() {
  const std::string allowed = Getenv("QUORLANE_ALLOWED_DIRECTORIES");
  if (!allowed.empty()) {
    const std::string first = ExpandHome(Trim(allowed.substr(0, allowed.find(':'))));
    if (!first.empty()) return first;
  }
  RunOptions options;
  options.argv = {"git", "rev-parse", "--show-toplevel"};
  options.timeout = std::chrono::seconds(10);
  auto result = Run(options);
  if (!result || !result->ok()) return {};
  return Trim(result->out);
}

// With &&, the command runs only if the cd succeeds; an empty directory leaves the command as it
// was.
std::string withWorkDir(const std::string& command) {
  const std::string dir = resolveWorkDir();
  if (dir.empty()) return command;
  return "cd " + ShellQuoteIfNeeded(dir) + " && " + command;
}

std::string buildClaudeCommand(const std::string& claudePath, const std::string& sessionID) {
  return commonPrefix(claudePath) + buildInitialPromptArg() + claudeSessionIDFlag(sessionID);
}

// A UUIDv4 resumes that session. Any other value, empty included, falls back to --continue. The
// initial prompt goes last.
std::string buildClaudeResumeCommand(const std::string& claudePath, const std::string& sessionID) {
  std::string command = commonPrefix(claudePath);
  if (core::IsUUIDv4(sessionID)) {
    command += " --resume " + sessionID;
  } else {
    if (!sessionID.empty()) {
      core::Debugf("[claude-cmd] dropping --resume {}: not a UUIDv4, falling back to --continue",
                   Quote(sessionID));
    }
    command += " --continue";
  }
  return command + buildInitialPromptArg();
}

// Accepts 1, on, yes or true in any case; anything else, "0" included, leaves updates on.
bool claudeAutoUpdateDisabled() {
  const std::string value = lower(Trim(Getenv("CLAUDE_AUTO_UPDATE_DISABLED")));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// Only the first call runs the update; later calls, even with another path, return without running
// it. Concurrent callers wait for the first call to finish.
void ClaudeUpdater::Ensure(const std::string& claudePath) {
  std::call_once(m_once, [&] { run(claudePath); });
}

// A CLAUDE_VERSION pin runs "install <version>" even when CLAUDE_AUTO_UPDATE_DISABLED is set.
// Without a pin, "update" runs unless disabled. Failure is never returned: it goes to the span and
// the debug log, and the installed executable stays in use.
void ClaudeUpdater::run(const std::string& claudePath) {
  const std::string pinVersion = Trim(Getenv("CLAUDE_VERSION"));
  if (pinVersion.empty() && claudeAutoUpdateDisabled()) {
    core::Debugf("[claude-update] skipped: CLAUDE_AUTO_UPDATE_DISABLED set");
    return;
  }
  const std::vector<std::string> args = pinVersion.empty()
                                            ? std::vector<std::string>{"update"}
                                            : std::vector<std::string>{"install", pinVersion};
  const std::string mode = pinVersion.empty() ? "update" : "pin";

  auto span = telemetry::Tracer().StartSpan("quorlane.claude.autoupdate");
  span.SetAttribute("claude.update.mode", mode);
  span.SetAttribute("claude.update.pin_version", pinVersion);
  core::Debugf("[claude-update] running: claude {}", Join(args, " "));

  RunOptions options;
  options.argv = {claudePath};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.combine_output = true;
  options.timeout = m_limit;
  auto result = Run(options);

  // Only the last 2000 bytes of the trimmed output are kept; a 5000-byte log keeps bytes 3000
  // onward.
  std::string output = result ? tail(Trim(result->out), 2000) : std::string();
  span.SetAttribute("claude.update.output", output);
  std::optional<std::string> failure;
  // Checked in order: could not run, hit m_limit, killed by a signal, nonzero exit status.
  if (!result) {
    failure = result.error().message;
  } else if (result->timed_out) {
    failure = "signal: killed (time limit)";
  } else if (!result->ok()) {
    failure = result->signal != 0 ? "signal: " + std::string(::strsignal(result->signal))
                                  : "exit status " + std::to_string(result->exit_code);
  }
  if (failure) {
    span.RecordError(*failure);
    span.SetStatus(telemetry::StatusCode::kError, *failure);
    core::Debugf(
        "[claude-update] non-fatal failure (continuing with installed claude): {}\noutput:\n{}",
        *failure, output);
  } else {
    span.SetAttribute("claude.update.ok", true);
    core::Debugf("[claude-update] done ({})", mode);
  }
  span.End();
}

// A function-local static, so every caller in the process shares one updater and therefore one
// update.
void ensureClaudeUpToDate(const std::string& claudePath) {
  static ClaudeUpdater updater;
  updater.Ensure(claudePath);
}

}  // namespace quorlane::workspace
