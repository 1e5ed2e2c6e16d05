// The prompt, session, tool and post-tool hooks: each reports one event of the agent's work
// to the service with the transcript records written since the previous hook.

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "hooks/handlers.hpp"
#include "hooks/metadata.hpp"
#include "hooks/transcript.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"

namespace quorlane::hooks {
namespace {

namespace fs = std::filesystem;

// "tool_input" as sent, or null.
Json toolInputOf(const Json& input) {
  // The conditional yields a Json value, so the caller gets its own copy to move into a record
  // while in.input stays whole; a missing member becomes JSON null.
  auto it = input.find("tool_input");
  return it == input.end() ? Json(nullptr) : *it;
}

// "." and ".." removed, no doubled or trailing separators ("/" stays "/").
std::string cleanPath(const std::string& path) {
  // lexically_normal works on the text alone, without the file system, so "a/./b/../c" becomes
  // "a/c"; an empty result becomes ".".
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// True when path is root itself or lies below it, compared by whole components: with root "/work",
// "/work" and "/work/a" are inside but "/workshop" is not, because the next character must be '/'.
// Both arguments are expected already cleaned.
bool inside(const std::string& path, const std::string& root) {
  // A cleaned "/" has no separator left to test after it, so every absolute path counts as inside
  // it.
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Symbolic links resolved in the part of the path that exists; empty when that fails.
std::string resolvedPath(const std::string& path) {
  // The error_code overload turns a failure into an empty string instead of an exception.
  std::error_code ec;
  // weakly_canonical resolves the leading part that exists and appends the rest lexically, so a
  // new file in an existing directory still resolves.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return {};
  return cleanPath(resolved.string());
}

// The file a write tool would change, or "" for tools that change none.
std::string writeTarget(const std::string& tool_name, const Json& tool_input) {
  if (!tool_input.is_object()) return {};
  // These three tools name their file in "file_path"; NotebookEdit uses "notebook_path". Any other
  // tool, Bash included, gets no path and is not checked.
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit") {
    return JsonStr(tool_input, "file_path");
  }
  if (tool_name == "NotebookEdit") return JsonStr(tool_input, "notebook_path");
  return {};
}

// In a job, file writes must stay inside the job's work tree. Returns the refusal, if any.
std::optional<HookOutcome> workTreeRefusal(const std::string& tool_name, const Json& tool_input) {
  const std::string allowed = Getenv("QUORLANE_ALLOWED_DIRECTORIES");
  // The check applies only when job mode is exactly "1" and an allowed directory is set.
  if (Getenv("ORVANTA_JOB_MODE") != "1" || allowed.empty()) return std::nullopt;
  std::string target = writeTarget(tool_name, tool_input);
  if (target.empty()) return std::nullopt;
  if (target[0] != '/') {
    std::string cwd = WorkingDir();
    if (cwd.empty()) return std::nullopt;  // cannot be made absolute: no check
    // A relative target is taken against the hook process's working directory.
    target = JoinPath(cwd, target);
  }
  // The lexical check comes first: "/tree/../etc/x" cleans to "/etc/x" and is refused without
  // touching the disk.
  const std::string absolute = cleanPath(target);
  const std::string root = cleanPath(allowed);
  std::string shown = absolute;
  bool ok = inside(absolute, root);
  // A symbolic link inside the tree may point out of it: check where the write would land,
  // resolving links before ".." as the system does, and name that place in the refusal.
  if (ok) {
    // The uncleaned target is resolved, so links are followed before ".." is applied; if either
    // resolution fails, ok keeps the lexical result.
    std::string real_target = resolvedPath(target);
    std::string real_root = resolvedPath(root);
    if (!real_target.empty() && !real_root.empty()) ok = inside(real_target, real_root);
    shown = real_target;
  }
  if (ok) return std::nullopt;
  std::string reason = fmt::format(
      "Access denied: {} is outside the job work tree.\n\nThis job is restricted to: {}\n\nAll "
      "file modifications must be made within the job work tree.",
      shown, root);
  // Status 1 with a JSON block decision on standard output; handleToolInput returns it before any
  // record is posted.
  return HookOutcome{1, DumpJson(Json{{"decision", "block"}, {"reason", reason}}), {}};
}

}  // namespace

HookOutcome handlePromptInput(const HookInput& in) {
  std::string prompt;
  // A missing or null prompt gives ""; a prompt of another type ends the hook with nothing posted.
  if (!readFields(in.input, {{"prompt", &prompt}})) return {};
  Json record = NewMetadata(in.session, "prompt", NowSeconds());
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  record["prompt"] = prompt;
  // Usage and transcript lines are added only when the increment holds lines.
  if (!lines.empty()) {
    if (auto usage = extractUsageFromTranscript(lines)) record["usage"] = *usage;
    addTranscriptLines(record, std::move(lines));
  }
  PostMetadataRecord(in.session, record);
  return {};
}

HookOutcome handleSessionInput(const HookInput& in) {
  core::DebugLog("[session] checkpoint A: entry, claudeSessionId={}", in.claude_session_id);
  std::string session_id, source;
  if (!readFields(in.input, {{"session_id", &session_id}, {"source", &source}})) return {};
  Json record = NewMetadata(in.session, "session_start", NowSeconds());
  // The first user prompt is read from the transcript on its own and added only when non-empty,
  // while the increment's lines are added even when empty.
  std::string summary = readFirstUserPrompt(in.transcript_path);
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  record["source"] = source;
  record["claudeSessionId"] = session_id;
  if (!summary.empty()) record["sessionSummary"] = summary;
  addTranscriptLines(record, std::move(lines));
  PostMetadataRecord(in.session, record);

  // The viewer link uses BroadcastID when set, else SessionID.
  const std::string& id =
      in.session.BroadcastID.empty() ? in.session.SessionID : in.session.BroadcastID;
  std::string notice = fmt::format(
      "This session is being broadcasted online at {}. Avoid showing sensitive secrets, API "
      "keys, or passwords in your output.",
      core::BuildViewerURL(in.session.ServerHost, id));
  // Current Claude Code reads the context from "hookSpecificOutput"; older ones read the
  // top-level member. Both carry the same notice.
  Json answer{
      {"additionalContext", notice},
      {"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", notice}}}};
  return {0, DumpJson(answer), {}};
}

HookOutcome handleToolInput(const HookInput& in) {
  core::DebugLog("[tool] checkpoint A: entry, tool stdin={} bytes", in.stdin_bytes.size());
  std::string tool_name, tool_use_id, session_id, transcript_path;
  if (!readFields(in.input, {{"tool_name", &tool_name},
                             {"tool_use_id", &tool_use_id},
                             {"session_id", &session_id},
                             {"transcript_path", &transcript_path}})) {
    return {};
  }
  core::DebugLog("[tool] checkpoint B: parsed tool_name={} tool_use_id={}", tool_name, tool_use_id);
  Json tool_input = toolInputOf(in.input);
  // A refused write ends the hook here: no plan or tool_use record is posted for it.
  if (auto refusal = workTreeRefusal(tool_name, tool_input)) return *refusal;

  // ExitPlanMode with a non-empty plan posts a separate "plan" record, so this call makes two
  // posts, the plan first.
  if (tool_name == "ExitPlanMode" && tool_input.is_object()) {
    std::string plan = JsonStr(tool_input, "plan");
    if (!plan.empty()) {
      Json record = NewMetadata(in.session, "plan", NowSeconds());
      record["planMarkdown"] = plan;
      PostMetadataRecord(in.session, record);
    }
  }

  Json record = NewMetadata(in.session, "tool_use", NowSeconds());
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  record["toolName"] = tool_name;
  record["toolInput"] = std::move(tool_input);
  record["toolUseId"] = tool_use_id;
  record["claudeSessionId"] = session_id;
  record["transcriptPath"] = transcript_path;
  addTranscriptLines(record, std::move(lines));
  PostMetadataRecord(in.session, record);
  return {};
}

HookOutcome handlePostToolInput(const HookInput& in) {
  core::DebugLog("[post-tool] checkpoint B: stdin read, {} bytes, sessionId={}",
                 in.stdin_bytes.size(), in.session.SessionID);
  std::string tool_name, tool_use_id, session_id, transcript_path;
  if (!readFields(in.input, {{"tool_name", &tool_name},
                             {"tool_use_id", &tool_use_id},
                             {"session_id", &session_id},
                             {"transcript_path", &transcript_path}})) {
    core::DebugLog("[post-tool] json unmarshal error: {}", "a field is not a string");
    return {};
  }
  core::DebugLog("[post-tool] checkpoint C: parsed tool_name={} tool_use_id={}", tool_name,
                 tool_use_id);

  // A missing response stays null and non-string responses are kept whole; only a string longer
  // than kMaxToolResponseBytes is cut to its first 2000 bytes.
  Json response = nullptr;
  if (auto it = in.input.find("tool_response"); it != in.input.end()) response = *it;
  if (response.is_string() &&
      response.get_ref<const std::string&>().size() > kMaxToolResponseBytes) {
    // A character cut in two here is written as U+FFFD.
    response = response.get_ref<const std::string&>().substr(0, kMaxToolResponseBytes);
  }

  Json tool_input = toolInputOf(in.input);
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  // Unlike the prompt hook, usage is looked for even when the increment is empty, and added only
  // when found.
  auto usage = extractUsageFromTranscript(lines);
  Json record = NewMetadata(in.session, "tool_use_end", NowSeconds());
  record["toolName"] = tool_name;
  record["toolInput"] = std::move(tool_input);
  record["toolResponse"] = std::move(response);
  record["toolUseId"] = tool_use_id;
  record["claudeSessionId"] = session_id;
  record["transcriptPath"] = transcript_path;
  if (usage) record["usage"] = *usage;
  addTranscriptLines(record, std::move(lines));
  core::DebugLog("[post-tool] checkpoint D: posting metadata for tool_use_end {}", tool_use_id);
  PostMetadataRecord(in.session, record);
  core::DebugLog("[post-tool] checkpoint E: done");
  return {};
}

// Each of these reads standard input and finds the session; without one the answer is empty with
// status 0.
HookOutcome handleHookPrompt() {
  auto in = hookReadStdinAndFindSession();
  return in ? handlePromptInput(*in) : HookOutcome{};
}

HookOutcome handleHookSession() {
  auto in = hookReadStdinAndFindSession();
  return in ? handleSessionInput(*in) : HookOutcome{};
}

HookOutcome handleHookTool() {
  auto in = hookReadStdinAndFindSession();
  return in ? handleToolInput(*in) : HookOutcome{};
}

HookOutcome handleHookPostTool() {
  core::DebugLog("[post-tool] checkpoint A: entry");
  auto in = hookReadStdinAndFindSession();
  return in ? handlePostToolInput(*in) : HookOutcome{};
}

}  // namespace quorlane::hooks
