/*
 * Handles the subagent, task and compaction hook events. Each public handler goes through
 * withSession, which reads stdin and finds the session, then calls a handler that builds a record
 * with NewMetadata, attaches the transcript lines read since the last hook, and posts it with
 * PostMetadataRecord. Input errors are handled three ways: the subagent handlers log and post
 * nothing, the task handlers post nothing, and the compaction handlers clear the fields and still
 * post. Only the subagent start can answer on stdout, with the prompt suffix as extra context.
 */
#include "hooks/agent_events.hpp"

#include "core/debug.hpp"
#include "hooks/metadata.hpp"
#include "hooks/transcript.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

// "tool_input" of a subagent start: the Task tool's call that started the agent.
struct SubagentCall {
  std::string prompt, description, subagent_type;
};

// False when "tool_input" is there but is not an object of strings.
bool readSubagentCall(const Json& input, SubagentCall& call) {
  auto it = input.find("tool_input");
  // An absent or null "tool_input" is accepted, and the call's fields stay empty.
  if (it == input.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  return readFields(*it, {{"prompt", &call.prompt},
                          {"description", &call.description},
                          {"subagent_type", &call.subagent_type}});
}

std::string shortenedSummary(const std::string& summary) {
  // A summary longer than kMaxCompactSummaryBytes keeps that many bytes and ends in "…".
  if (summary.size() <= kMaxCompactSummaryBytes) return summary;
  // A character cut in two at the limit is written as U+FFFD.
  return summary.substr(0, kMaxCompactSummaryBytes) + "\u2026";
}

// A task event's input string fields and the record members they become.
struct TaskField {
  const char* input;
  const char* member;
};

// Posts the task record; a field of the wrong type reports nothing.
HookOutcome postTaskRecord(const HookInput& in, const char* subtype,
                           std::initializer_list<TaskField> fields) {
  // The record is built first, but any field of the wrong type returns before posting, so a partly
  // filled record is never sent.
  Json record = NewMetadata(in.session, subtype, NowSeconds());
  for (const auto& field : fields) {
    std::string value;
    if (!readStringField(in.input, field.input, value)) return {};
    record[field.member] = value;
  }
  PostMetadataRecord(in.session, record);
  return {};
}

Json toolUseIdArray(const std::vector<std::string>& ids) {
  Json array = Json::array();
  for (const auto& id : ids) array.push_back(id);
  return array;
}

}  // namespace

std::string SubagentPromptSuffix() {
  // The variable wins over the file, and an empty variable counts as unset. The file's content is
  // trimmed, and an unreadable file gives no suffix.
  std::string suffix = Getenv("SUBAGENT_PROMPT_SUFFIX");
  if (!suffix.empty()) return suffix;
  const std::string file = Getenv("SUBAGENT_PROMPT_SUFFIX_FILE");
  if (file.empty()) return {};
  auto content = ReadFile(file);
  return content ? Trim(*content) : std::string();
}

HookOutcome handleSubagentStartInput(const HookInput& in) {
  std::string agent_id, agent_type;
  SubagentCall call;
  // Both the agent fields and "tool_input" are checked before anything is read or posted.
  if (!readFields(in.input, {{"agent_id", &agent_id}, {"agent_type", &agent_type}}) ||
      !readSubagentCall(in.input, call)) {
    core::DebugLog("[subagent-start] json unmarshal error: {}", "a field has the wrong type");
    return {};
  }
  const std::string suffix = SubagentPromptSuffix();
  Json record = NewMetadata(in.session, "subagent_start", NowSeconds());
  // The main transcript's increment is read once here and attached to the record only after the
  // other members are set.
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  record["agentId"] = agent_id;
  record["agentType"] = agent_type;
  record["prompt"] = call.prompt;
  record["description"] = call.description;
  record["subagentType"] = call.subagent_type;
  record["promptSuffix"] = suffix;
  record["transcriptPath"] = in.transcript_path;
  addTranscriptLines(record, std::move(lines));
  PostMetadataRecord(in.session, record);
  // Without a suffix the outcome is empty, and nothing is written back to Claude Code.
  if (suffix.empty()) return {};
  // Current Claude Code hands the subagent the context from "hookSpecificOutput"; older ones
  // read the top-level member. Both carry the same text.
  Json answer{
      {"additionalContext", suffix},
      {"hookSpecificOutput", {{"hookEventName", "SubagentStart"}, {"additionalContext", suffix}}}};
  // The outcome carries 0 and the dumped answer.
  return {0, DumpJson(answer), {}};
}

HookOutcome handleSubagentStopInput(const HookInput& in) {
  std::string agent_id, agent_type, agent_transcript;
  if (!readFields(in.input, {{"agent_id", &agent_id},
                             {"agent_type", &agent_type},
                             {"agent_transcript_path", &agent_transcript}})) {
    core::DebugLog("[subagent-stop] json unmarshal error: {}", "a field is not a string");
    return {};
  }
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  // The agent's own transcript has its own cursor; its text blocks are not posted one by one.
  auto agent_lines = readTranscriptIncrement(in.session.SessionID, agent_transcript);
  // The prompt comes from the agent transcript's first user prompt, not from the hook input.
  std::string prompt = readFirstUserPrompt(agent_transcript);

  Json record = NewMetadata(in.session, "subagent_stop", NowSeconds());
  record["agentId"] = agent_id;
  record["agentType"] = agent_type;
  record["transcriptPath"] = in.transcript_path;
  record["agentTranscriptPath"] = agent_transcript;
  record["prompt"] = prompt;
  // "toolUseIds" is added only when the agent's new lines contain any.
  if (auto ids = extractToolUseIDs(agent_lines); !ids.empty()) {
    record["toolUseIds"] = toolUseIdArray(ids);
  }
  addTranscriptLines(record, std::move(lines));
  // The agent's lines go under "agentTranscriptLines", apart from the main transcript's lines.
  addTranscriptLines(record, std::move(agent_lines), "agentTranscriptLines");
  PostMetadataRecord(in.session, record);
  return {};
}

HookOutcome handleTaskCreatedInput(const HookInput& in) {
  return postTaskRecord(in, "task_created",
                        {{"task_id", "taskId"},
                         {"task_subject", "taskSubject"},
                         {"task_description", "taskDescription"},
                         {"teammate_name", "teammateName"},
                         {"team_name", "teamName"}});
}

HookOutcome handleTaskCompletedInput(const HookInput& in) {
  // A completed task carries no description, unlike a created one.
  return postTaskRecord(in, "task_completed",
                        {{"task_id", "taskId"},
                         {"task_subject", "taskSubject"},
                         {"teammate_name", "teammateName"},
                         {"team_name", "teamName"}});
}

HookOutcome handlePreCompactInput(const HookInput& in) {
  std::string trigger, instructions;
  // A compaction is reported even when its details cannot be read.
  if (!readFields(in.input, {{"trigger", &trigger}, {"custom_instructions", &instructions}})) {
    // readFields may have filled one field before failing on the other, so both are cleared
    // together.
    trigger.clear();
    instructions.clear();
  }
  // The span is started and ended at once, marking the compaction as a point in time. The record
  // below still posts an empty trigger.
  auto span = telemetry::Tracer().StartSpan("quorlane.compact");
  span.SetAttribute("session.id", in.session.SessionID);
  span.SetAttribute("compact.trigger", trigger);
  span.End();

  Json record = NewMetadata(in.session, "pre_compact", NowSeconds());
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  record["trigger"] = trigger;
  if (!instructions.empty()) record["customInstructions"] = instructions;
  addTranscriptLines(record, std::move(lines));
  PostMetadataRecord(in.session, record);
  return {};
}

HookOutcome handlePostCompactInput(const HookInput& in) {
  // Claude Code sends the summary as "compact_summary"; "summary" is read when that is absent.
  std::string summary, legacy;
  if (!readFields(in.input, {{"compact_summary", &summary}, {"summary", &legacy}})) {
    summary.clear();
    legacy.clear();
  }
  // The legacy member is used only when "compact_summary" is absent or empty; {"summary":"x"}
  // gives "x".
  if (summary.empty()) summary = legacy;
  auto span = telemetry::Tracer().StartSpan("quorlane.compact.end");
  span.SetAttribute("session.id", in.session.SessionID);
  span.SetAttribute("has_summary", !summary.empty());
  span.End();

  Json record = NewMetadata(in.session, "post_compact", NowSeconds());
  auto lines = readIncrementWithText(in.session, in.transcript_path);
  if (!summary.empty()) record["summary"] = shortenedSummary(summary);
  addTranscriptLines(record, std::move(lines));
  PostMetadataRecord(in.session, record);
  return {};
}

namespace {

HookOutcome withSession(HookOutcome (*handle)(const HookInput&)) {
  auto in = hookReadStdinAndFindSession();
  // When no session is found the handler is not called, and the outcome is empty.
  return in ? handle(*in) : HookOutcome{};
}

}  // namespace

HookOutcome handleHookSubagentStart() {
  return withSession(handleSubagentStartInput);
}
HookOutcome handleHookSubagentStop() {
  return withSession(handleSubagentStopInput);
}
HookOutcome handleHookTaskCreated() {
  return withSession(handleTaskCreatedInput);
}
HookOutcome handleHookTaskCompleted() {
  return withSession(handleTaskCompletedInput);
}
HookOutcome handleHookPreCompact() {
  return withSession(handlePreCompactInput);
}
HookOutcome handleHookPostCompact() {
  return withSession(handlePostCompactInput);
}

}  // namespace quorlane::hooks
