// Subagent, task and compaction hooks: the records they post (transcript increments of the
// main and the agent's transcript included), the subagent instruction, the shortened
// compaction summary and the compaction spans.
#include <gtest/gtest.h>

#include "hook_fixture.hpp"
#include "hooks/agent_events.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

// Uses HookRunTest's workspace, transcript, work directory, scripted service and posted-record
// helpers.
class AgentEventsTest : public HookRunTest {
 protected:
  // Adds cwd and transcript_path so the input resolves to the test's registered session; a failed
  // resolution is recorded as a test failure and an empty input is returned.
  HookInput inputOf(Json input) {
    input["cwd"] = workspace;
    input["transcript_path"] = transcript;
    auto in = findSessionForInput(DumpJson(input));
    EXPECT_TRUE(in.has_value());
    return in ? *in : HookInput{};
  }
  // The one record posted with the subtype.
  Json postedRecord(const std::string& subtype) {
    Json found;
    for (const auto& r : posted()) {
      if (r["subtype"] == subtype) {
        // A second match is itself a failure; the later record is kept.
        EXPECT_TRUE(found.is_null()) << "posted twice: " << subtype;
        found = r;
      }
    }
    EXPECT_FALSE(found.is_null()) << "not posted: " << subtype;
    return found;
  }
  // A separate transcript for the subagent, written only by the SubagentStop test.
  std::string agentTranscript = work.file("agent.jsonl");
};

// One assistant line with a single text block; writing it before a handler gives that handler one
// new main-transcript line to post as assistant_response.
const char* const kAssistantLine =
    "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"On it\"}]}}\n";

// Every word reaches its handler through the real binary and answers Claude Code with 0.
TEST_F(AgentEventsTest, EveryWordPostsItsRecord) {
  struct Case {
    const char* word;
    Json input;
    const char* subtype;
  };
  const std::vector<Case> cases = {
      {"subagent-start", {{"agent_id", "a1"}}, "subagent_start"},
      {"subagent-stop", {{"agent_id", "a1"}}, "subagent_stop"},
      {"task-created", {{"task_id", "t1"}}, "task_created"},
      {"task-completed", {{"task_id", "t1"}}, "task_completed"},
      {"pre-compact", {{"trigger", "auto"}}, "pre_compact"},
      {"post-compact", {{"compact_summary", "s"}}, "post_compact"},
  };
  for (const auto& c : cases) {
    Json input = c.input;
    // A cwd below the workspace must still resolve to session abcd1234, as the last check
    // confirms.
    input["cwd"] = workspace + "/src";
    auto r = hook({c.word}, input);
    EXPECT_EQ(r.exit_code, 0) << c.word << r.err;
    EXPECT_EQ(r.out, "") << c.word;
  }
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.subtype);
  // One record per word, in the order the words were run.
  EXPECT_EQ(subtypes(), want);
  for (const auto& r : posted()) EXPECT_EQ(r["sessionId"], "abcd1234");
}

TEST_F(AgentEventsTest, SubagentStartReportsTheCallAndItsInstruction) {
  writeTranscript(kAssistantLine);
  auto outcome = handleSubagentStartInput(
      inputOf({{"agent_id", "a1"},
               {"agent_type", "Explore"},
               {"tool_input",
                {{"prompt", "Find <main>"}, {"description", "d"}, {"subagent_type", "Explore"}}}}));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");  // no instruction configured
  // The pending main-transcript line is posted as assistant_response before the subagent_start
  // record.
  EXPECT_EQ(subtypes(), (std::vector<std::string>{"assistant_response", "subagent_start"}));
  Json record = postedRecord("subagent_start");
  EXPECT_EQ(record["agentId"], "a1");
  EXPECT_EQ(record["agentType"], "Explore");
  EXPECT_EQ(record["prompt"], "Find <main>");
  EXPECT_EQ(record["description"], "d");
  EXPECT_EQ(record["subagentType"], "Explore");
  EXPECT_EQ(record["promptSuffix"], "");
  EXPECT_EQ(record["transcriptPath"], transcript);
  // transcriptLines carries the one new main-transcript line.
  ASSERT_EQ(record["transcriptLines"].size(), 1u);
}

TEST_F(AgentEventsTest, SubagentInstructionFromVariableOrFile) {
  const std::string file = work.file("suffix.txt");
  std::ofstream(file) << "  Be brief.\n";
  struct Case {
    const char* name;
    std::string suffix, suffix_file, want;
  };
  // A non-empty SUBAGENT_PROMPT_SUFFIX wins and is used untrimmed; the file is read only when the
  // variable is empty, and its text is trimmed; an unreadable file or neither gives no instruction
  // and no output.
  const std::vector<Case> cases = {
      {"variable, untrimmed", " Be brief. ", file, " Be brief. "},
      {"file, trimmed", "", file, "Be brief."},
      {"unreadable file", "", work.file("missing.txt"), ""},
      {"neither", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the service clears earlier records, so postedRecord sees only this case.
    service.Script("reset", Json::object());
    ScopedEnv suffix("SUBAGENT_PROMPT_SUFFIX", c.suffix);
    ScopedEnv suffix_file("SUBAGENT_PROMPT_SUFFIX_FILE", c.suffix_file);
    auto outcome = handleSubagentStartInput(inputOf({{"agent_id", "a1"}}));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(postedRecord("subagent_start")["promptSuffix"], c.want);
    if (c.want.empty()) {
      EXPECT_EQ(outcome.out, "");
      continue;
    }
    auto answer = ParseJson(outcome.out);
    ASSERT_TRUE(answer) << outcome.out;
    EXPECT_EQ((*answer)["hookSpecificOutput"]["hookEventName"], "SubagentStart");
    EXPECT_EQ((*answer)["hookSpecificOutput"]["additionalContext"], c.want);
    // The instruction is given both inside hookSpecificOutput and at the top level of the answer.
    EXPECT_EQ((*answer)["additionalContext"], c.want);
  }
}

TEST_F(AgentEventsTest, SubagentStopForwardsTheAgentTranscriptOnce) {
  auto writeAgent = [&](const std::string& text, bool append) {
    std::ofstream(agentTranscript, append ? std::ios::app : std::ios::trunc) << text;
  };
  // A user message with string content, a user message with a text block, and an assistant message
  // with text between two tool_use blocks.
  writeAgent(
      "{\"type\":\"user\",\"message\":{\"content\":\"plain string\"}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Map the "
      "repo\"}]}}\n"
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"tu_1\"},"
      "{\"type\":\"text\",\"text\":\"agent words\"},{\"type\":\"tool_use\",\"id\":\"tu_2\"}]}}\n",
      false);
  writeTranscript(kAssistantLine);
  const Json input{
      {"agent_id", "a1"}, {"agent_type", "Explore"}, {"agent_transcript_path", agentTranscript}};

  EXPECT_EQ(handleSubagentStopInput(inputOf(input)).status, 0);
  // Only the main transcript's text is posted block by block.
  EXPECT_EQ(subtypes(), (std::vector<std::string>{"assistant_response", "subagent_stop"}));
  Json first = postedRecord("subagent_stop");
  EXPECT_EQ(first["agentId"], "a1");
  EXPECT_EQ(first["agentTranscriptPath"], agentTranscript);
  EXPECT_EQ(first["transcriptPath"], transcript);
  // The prompt comes from the text block, not from the string-content message before it.
  EXPECT_EQ(first["prompt"], "Map the repo");
  EXPECT_EQ(first["toolUseIds"], Json::array({"tu_1", "tu_2"}));
  // All three agent lines are forwarded on the first stop.
  EXPECT_EQ(first["agentTranscriptLines"].size(), 3u);
  EXPECT_EQ(first["transcriptLines"].size(), 1u);

  service.Script("reset", Json::object());
  EXPECT_EQ(handleSubagentStopInput(inputOf(input)).status, 0);
  Json second = postedRecord("subagent_stop");
  EXPECT_EQ(second["prompt"], "Map the repo");  // read from the start every time
  // With nothing appended, the increment members are left out entirely instead of being sent
  // empty.
  EXPECT_FALSE(second.contains("agentTranscriptLines"));
  EXPECT_FALSE(second.contains("toolUseIds"));
  EXPECT_FALSE(second.contains("transcriptLines"));

  service.Script("reset", Json::object());
  writeAgent(
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"tu_3\"}"
      "]}}\n",
      true);
  EXPECT_EQ(handleSubagentStopInput(inputOf(input)).status, 0);
  Json third = postedRecord("subagent_stop");
  // Only the appended line is forwarded, so the agent transcript's read position persists between
  // calls.
  EXPECT_EQ(third["toolUseIds"], Json::array({"tu_3"}));
  EXPECT_EQ(third["agentTranscriptLines"].size(), 1u);
}

TEST_F(AgentEventsTest, TaskRecords) {
  const Json full{{"task_id", "t1"},
                  {"task_subject", "Write docs"},
                  {"task_description", "all"},
                  {"teammate_name", "ann"},
                  {"team_name", "red"}};
  EXPECT_EQ(handleTaskCreatedInput(inputOf(full)).status, 0);
  EXPECT_EQ(handleTaskCompletedInput(inputOf(full)).status, 0);
  EXPECT_EQ(handleTaskCompletedInput(inputOf({{"task_id", "t2"}})).status, 0);
  auto records = posted();
  ASSERT_EQ(records.size(), 3u);
  // type and timestamp are removed before comparing the whole record.
  for (const char* key : {"type", "timestamp"}) records[0].erase(key);
  EXPECT_EQ(records[0], Json({{"sessionId", "abcd1234"},
                              {"subtype", "task_created"},
                              {"taskId", "t1"},
                              {"taskSubject", "Write docs"},
                              {"taskDescription", "all"},
                              {"teammateName", "ann"},
                              {"teamName", "red"}}));
  EXPECT_EQ(records[1]["subtype"], "task_completed");
  // task_completed carries no description even when the input has one.
  EXPECT_FALSE(records[1].contains("taskDescription"));
  EXPECT_EQ(records[1]["teamName"], "red");
  EXPECT_EQ(records[2]["taskSubject"], "");  // absent fields are posted empty
  EXPECT_TRUE(posted().size() == 3u);
  // A field of the wrong type: nothing is reported, Claude Code goes on.
  EXPECT_EQ(handleTaskCreatedInput(inputOf({{"task_id", 7}})).status, 0);
  // The rejected input posts nothing, so the count stays at 3.
  EXPECT_EQ(posted().size(), 3u);
}

TEST_F(AgentEventsTest, CompactionRecords) {
  const std::string long_summary(600, 's');
  const std::string exact(500, 'e');
  struct Case {
    const char* name;
    const char* word;
    Json input;
    Json want;  // members of the record besides the envelope and transcriptLines
  };
  // Pre-compact maps trigger and custom_instructions, and a non-string trigger posts as empty.
  // Post-compact cuts a summary over 500 characters to 500 plus an ellipsis, keeps exactly 500,
  // falls back to the summary key, and omits the member when it is absent or not a string.
  const std::vector<Case> cases = {
      {"pre, no instructions", "pre", {{"trigger", "auto"}}, {{"trigger", "auto"}}},
      {"pre, instructions",
       "pre",
       {{"trigger", "manual"}, {"custom_instructions", "keep tests"}},
       {{"trigger", "manual"}, {"customInstructions", "keep tests"}}},
      {"pre, unreadable details", "pre", {{"trigger", 3}}, {{"trigger", ""}}},
      {"post, long",
       "post",
       {{"compact_summary", long_summary}},
       {{"summary", long_summary.substr(0, 500) + "\u2026"}}},
      {"post, exactly at the limit", "post", {{"compact_summary", exact}}, {{"summary", exact}}},
      {"post, older key", "post", {{"summary", "older"}}, {{"summary", "older"}}},
      {"post, none", "post", Json::object(), Json::object()},
      {"post, unreadable", "post", {{"compact_summary", false}}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Script("reset", Json::object());
    auto in = inputOf(c.input);
    auto outcome =
        std::string(c.word) == "pre" ? handlePreCompactInput(in) : handlePostCompactInput(in);
    EXPECT_EQ(outcome.status, 0);
    auto records = posted();
    ASSERT_EQ(records.size(), 1u);
    Json got = records[0];
    // With the envelope removed, any leftover transcriptLines member would also break the
    // comparison.
    for (const char* key : {"sessionId", "type", "subtype", "timestamp"}) got.erase(key);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(AgentEventsTest, CompactionForwardsTheTranscriptAndIsTraced) {
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  ScopedEnv protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
  // A parent trace is set so the checks below can show the compaction spans ignore it.
  ScopedEnv traceparent("TRACEPARENT", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  auto [shutdown, status] = telemetry::InitOTEL();
  ASSERT_TRUE(status) << status.error().message;

  writeTranscript(kAssistantLine);
  handlePreCompactInput(inputOf({{"trigger", "auto"}}));
  handlePostCompactInput(inputOf({{"compact_summary", "short"}}));
  // Shutdown runs after both hooks and before the spans are awaited.
  shutdown();

  EXPECT_EQ(subtypes(),
            (std::vector<std::string>{"assistant_response", "pre_compact", "post_compact"}));
  EXPECT_EQ(postedRecord("pre_compact")["transcriptLines"].size(), 1u);
  // Pre-compact already forwarded the main-transcript line, so post-compact has nothing new to
  // send.
  EXPECT_FALSE(postedRecord("post_compact").contains("transcriptLines"));

  Json spans = collector.WaitForSpans(2);
  Json pre = testing::FindSpan(spans, "quorlane.compact");
  Json post = testing::FindSpan(spans, "quorlane.compact.end");
  ASSERT_FALSE(pre.is_null()) << spans.dump();
  ASSERT_FALSE(post.is_null()) << spans.dump();
  EXPECT_EQ(pre["parentSpanId"], "");  // root spans, whatever TRACEPARENT says
  EXPECT_EQ(pre["attributes"]["session.id"], "abcd1234");
  EXPECT_EQ(pre["attributes"]["compact.trigger"], "auto");
  EXPECT_EQ(post["parentSpanId"], "");
  // A non-empty summary was given, so has_summary is true.
  EXPECT_EQ(post["attributes"]["has_summary"], true);
}

}  // namespace
}  // namespace quorlane::hooks
