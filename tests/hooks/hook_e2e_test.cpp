// Runs the real executable as `quorlane hook <word>` with JSON on standard input, against the
// local service stand-in, and checks what it posts, prints and exits with.
#include <gtest/gtest.h>

#include "hook_fixture.hpp"
#include "telemetry/collector.hpp"

namespace quorlane::hooks {
namespace {

// This usage text must appear exactly on stderr. Event words are case-sensitive. The word "guard"
// is not listed here, yet it is accepted below.
constexpr const char* kUsage =
    "usage: quorlane hook "
    "<prompt|session|tool|post-tool|subagent-start|subagent-stop|stop|permission-request|"
    "pre-compact|post-compact>\n";

// Each test runs the real binary against the broadcast session file that the fixture writes in
// SetUp.
class HookE2ETest : public HookRunTest {};

TEST_F(HookE2ETest, UsageErrors) {
  // No word, an unknown word and a wrongly capitalised word must each exit 1, print the usage text
  // and write nothing to stdout.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                           std::vector<std::string>{"Prompt"}}) {
    auto r = hookRaw(args, "{}");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HookE2ETest, SilentOutsideABroadcastOrOnBadInput) {
  struct Case {
    const char* word;
    std::string input;
  };
  // A cwd that only shares a string prefix with the workspace, or lies outside it, matches no
  // broadcast. Non-JSON input, a JSON array, a non-string prompt and a stop event carrying only
  // cwd must all end silently with status 0.
  const Case cases[] = {
      {"prompt", DumpJson(Json{{"cwd", workspace + "x"}, {"prompt", "hi"}})},  // /a/b vs /a/bx
      {"session", DumpJson(Json{{"cwd", "/"}, {"session_id", "s"}})},
      {"tool", "not json"},
      {"post-tool", "[1,2]"},
      {"prompt", DumpJson(Json{{"cwd", workspace}, {"prompt", 42}})},
      {"stop", DumpJson(Json{{"cwd", workspace}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = hookRaw({c.word}, c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
  }
  // This is checked once after the loop, so a post from any of the cases fails the test.
  EXPECT_TRUE(posted().empty());
}

TEST_F(HookE2ETest, PromptCarriesNewTranscriptLinesAndUsage) {
  // Of the three transcript lines, only the user and assistant lines are carried on. The summary
  // line is dropped, which is why two transcriptLines are expected.
  writeTranscript(
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"go\"}]}}\n"
      "{\"type\":\"assistant\",\"message\":{\"usage\":{\"input_tokens\":7,\"output_tokens\":3},"
      "\"content\":[{\"type\":\"text\",\"text\":\"Done.\"}]}}\n"
      "{\"type\":\"summary\"}\n");
  // A cwd in a subdirectory of the workspace still matches the broadcast.
  Json input{{"cwd", workspace + "/src"},
             {"transcript_path", transcript},
             {"session_id", "c1"},
             {"prompt", "fix <b> & go"}};
  auto r = hook({"prompt"}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  auto records = posted();
  // The assistant's new text is posted as its own assistant_response record, before the prompt
  // record.
  ASSERT_EQ(subtypes(), (std::vector<std::string>{"assistant_response", "prompt"}));
  EXPECT_EQ(records[0]["text"], "Done.");
  const Json& prompt = records[1];
  EXPECT_EQ(prompt["prompt"], "fix <b> & go");
  // sessionId is the broadcast id from the session file, not the session_id "c1" given on stdin.
  EXPECT_EQ(prompt["sessionId"], "abcd1234");
  EXPECT_EQ(prompt["type"], "metadata");
  EXPECT_TRUE(prompt["timestamp"].is_number_integer());
  ASSERT_EQ(prompt["transcriptLines"].size(), 2u);
  EXPECT_EQ(prompt["transcriptLines"][1]["type"], "assistant");
  // The usage comes from the assistant line's counts (7 in, 3 out), and the cache fields that line
  // lacks are filled in as 0.
  EXPECT_EQ(prompt["usage"], (Json{{"input_tokens", 7},
                                   {"output_tokens", 3},
                                   {"cache_read_input_tokens", 0},
                                   {"cache_creation_input_tokens", 0}}));
  // Index 1 is the prompt post, the second metadata request, read here as its raw body.
  std::string body = service.Requests("/api/lives/metadata")[1]["body"];
  EXPECT_NE(body.find("fix \\u003cb\\u003e \\u0026 go"), std::string::npos);
  // With sorted keys, cache_creation_input_tokens comes before cache_read_input_tokens, so the
  // first "cache_ in the body must be it.
  EXPECT_EQ(body.find("\"cache_creation_input_tokens\""), body.find("\"cache_"));  // sorted keys

  // Nothing new: the next prompt carries neither lines nor usage.
  ASSERT_EQ(hook({"prompt"}, input).exit_code, 0);
  auto again = posted();
  // The second prompt adds only its own record, because the transcript has no lines beyond those
  // already sent.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_FALSE(again[2].contains("transcriptLines"));
  EXPECT_FALSE(again[2].contains("usage"));
}

TEST_F(HookE2ETest, SessionStartTellsTheAgentItIsBroadcast) {
  writeTranscript(
      "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"build "
      "it\"}]}}\n");
  auto r = hook({"session"}, Json{{"cwd", workspace},
                                  {"transcript_path", transcript},
                                  {"session_id", "c1"},
                                  {"source", "startup"}});
  EXPECT_EQ(r.exit_code, 0);
  // The notice is built from the service host and the broadcast id, so it names the live page of
  // this broadcast.
  const std::string notice = "This session is being broadcasted online at http://" +
                             service.host() +
                             "/live/abcd1234. Avoid showing sensitive secrets, API keys, or "
                             "passwords in your output.";
  auto answer = ParseJson(r.out);
  ASSERT_TRUE(answer) << r.out;
  // The same notice is expected both at the top level and under hookSpecificOutput.
  EXPECT_EQ((*answer)["additionalContext"], notice);
  EXPECT_EQ((*answer)["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_EQ((*answer)["hookSpecificOutput"]["additionalContext"], notice);
  // The answer must be printed without a trailing newline.
  EXPECT_NE(r.out.back(), '\n');
  auto records = posted();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["subtype"], "session_start");
  EXPECT_EQ(records[0]["source"], "startup");
  EXPECT_EQ(records[0]["claudeSessionId"], "c1");
  // Here the summary is the text of the transcript's only user line.
  EXPECT_EQ(records[0]["sessionSummary"], "build it");
  EXPECT_EQ(records[0]["transcriptLines"].size(), 1u);
}

// Writes are confined only when ORVANTA_JOB_MODE is exactly "1". The allowed directory is passed
// with a trailing slash, but the reason names it without one.
TEST_F(HookE2ETest, JobModeKeepsWritesInsideTheWorkTree) {
  const std::string job = work.file("job");
  std::filesystem::create_directories(job + "/src");
  // The link points outside the job tree, so a path through it must be refused even though, as
  // written, it lies inside job.
  std::filesystem::create_symlink("/etc", job + "/etc-link");
  struct Case {
    const char* name;
    std::string mode;
    std::string tool;
    Json tool_input;
    bool refused;
    std::string named;  // the absolute path in the reason
  };
  // Relative paths resolve against the run's cwd (job), so ../x becomes work/x. The reason names
  // the path with dot-dots collapsed as text, but the decision follows links: job/etc-link/../x is
  // named as job/x yet refused, because through the link it lands outside. A sibling such as job2
  // is refused despite sharing the prefix.
  const std::vector<Case> cases = {
      {"edit inside", "1", "Edit", {{"file_path", job + "/src/a.txt"}}, false, ""},
      {"the root itself", "1", "Write", {{"file_path", job}}, false, ""},
      {"sibling sharing a prefix",
       "1",
       "Edit",
       {{"file_path", job + "2/a.txt"}},
       true,
       job + "2/a.txt"},
      {"relative path climbing out", "1", "Write", {{"file_path", "../x"}}, true, work.file("x")},
      {"dot-dot inside the path",
       "1",
       "MultiEdit",
       {{"file_path", job + "/src/../../y"}},
       true,
       work.file("y")},
      {"notebook outside",
       "1",
       "NotebookEdit",
       {{"notebook_path", "/tmp/n.ipynb"}},
       true,
       "/tmp/n.ipynb"},
      {"through a symbolic link",
       "1",
       "Write",
       {{"file_path", job + "/etc-link/passwd"}},
       true,
       job + "/etc-link/passwd"},
      {"dot-dot after a symbolic link",
       "1",
       "Edit",
       {{"file_path", job + "/etc-link/../x"}},
       true,
       job + "/x"},
      {"mode is not exactly 1", "true", "Edit", {{"file_path", "/tmp/a"}}, false, ""},
      {"read is never restricted", "1", "Read", {{"file_path", "/etc/passwd"}}, false, ""},
      {"bash is never restricted", "1", "Bash", {{"command", "rm /tmp/a"}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each case so that the case checks only its own post.
    std::size_t before = posted().size();
    // The last argument runs the binary with job as its working directory, which is what relative
    // paths resolve against.
    auto r = hook({"tool"},
                  Json{{"cwd", workspace},
                       {"tool_name", c.tool},
                       {"tool_input", c.tool_input},
                       {"tool_use_id", "tu1"}},
                  {"ORVANTA_JOB_MODE=" + c.mode, "QUORLANE_ALLOWED_DIRECTORIES=" + job + "/"}, job);
    // A refusal exits 1, prints a block decision and posts no tool_use record. An allowed call
    // prints nothing and posts exactly one record.
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 1);
      auto answer = ParseJson(r.out);
      ASSERT_TRUE(answer) << r.out;
      EXPECT_EQ((*answer)["decision"], "block");
      EXPECT_EQ((*answer)["reason"],
                "Access denied: " + c.named +
                    " is outside the job work tree.\n\nThis job is restricted to: " + job +
                    "\n\nAll file modifications must be made within the job work tree.");
      EXPECT_EQ(posted().size(), before);
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "");
      ASSERT_EQ(posted().size(), before + 1);
      EXPECT_EQ(posted().back()["subtype"], "tool_use");
    }
  }
}

TEST_F(HookE2ETest, ToolUseAndPlan) {
  Json base{{"cwd", workspace},
            {"session_id", "c1"},
            {"transcript_path", transcript},
            {"tool_name", "ExitPlanMode"},
            {"tool_use_id", "tu9"}};
  // An empty plan yields only the tool_use record. A non-empty plan also posts a plan record
  // before its tool_use record, which gives the order tool_use, plan, tool_use.
  Json empty_plan = base;
  empty_plan["tool_input"] = Json{{"plan", ""}};
  ASSERT_EQ(hook({"tool"}, empty_plan).exit_code, 0);
  Json with_plan = base;
  with_plan["tool_input"] = Json{{"plan", "# Plan\n1. do"}};
  ASSERT_EQ(hook({"tool"}, with_plan).exit_code, 0);
  EXPECT_EQ(subtypes(), (std::vector<std::string>{"tool_use", "plan", "tool_use"}));
  auto records = posted();
  EXPECT_EQ(records[1]["planMarkdown"], "# Plan\n1. do");
  const Json& use = records[2];
  EXPECT_EQ(use["toolName"], "ExitPlanMode");
  EXPECT_EQ(use["toolInput"], with_plan["tool_input"]);
  EXPECT_EQ(use["toolUseId"], "tu9");
  EXPECT_EQ(use["claudeSessionId"], "c1");
  EXPECT_EQ(use["transcriptPath"], transcript);
  // Even with an empty plan, the first record keeps tool_input as an object.
  EXPECT_TRUE(records[0]["toolInput"].is_object());
}

TEST_F(HookE2ETest, PostToolResponseIsCutOnlyWhenItIsALongString) {
  // é is two bytes in UTF-8, so a cut at 2000 bytes keeps only its first byte. The expected result
  // replaces that broken byte with one U+FFFD.
  const std::string long_text = std::string(1999, 'a') + "\u00e9" + std::string(3000, 'b');
  struct Case {
    const char* name;
    std::optional<Json> response;
    Json want;
  };
  // Only string responses are cut, to 2000 bytes. An object keeps a 5000-character member whole,
  // and an absent response is posted as null.
  const std::vector<Case> cases = {
      {"long string", Json(std::string(5000, 'x')), Json(std::string(2000, 'x'))},
      {"character cut in two", Json(long_text), Json(std::string(1999, 'a') + "\ufffd")},
      {"object with a long member", Json{{"out", std::string(5000, 'y')}},
       Json{{"out", std::string(5000, 'y')}}},
      {"short string", Json("ok"), Json("ok")},
      {"absent", std::nullopt, Json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json input{{"cwd", workspace},
               {"tool_name", "Bash"},
               {"tool_input", {{"command", "ls"}}},
               {"tool_use_id", "tu2"}};
    // In the absent case, tool_response is left out of the input entirely.
    if (c.response) input["tool_response"] = *c.response;
    auto r = hook({"post-tool"}, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    Json record = posted().back();
    EXPECT_EQ(record["subtype"], "tool_use_end");
    // The key must be present even when there was no response.
    ASSERT_TRUE(record.contains("toolResponse"));
    EXPECT_EQ(record["toolResponse"], c.want);
    EXPECT_EQ(record["toolInput"], (Json{{"command", "ls"}}));
  }
}

// The guard answers even with cwd "/", which matches no broadcast, so it does not depend on a
// session.
TEST_F(HookE2ETest, GuardAnswersWithoutABroadcast) {
  auto input = [](const std::string& tool, const std::string& command) {
    return Json{{"cwd", "/"}, {"tool_name", tool}, {"tool_input", {{"command", command}}}};
  };
  auto blocked = hook({"guard"}, input("Bash", "cd app && pkill -f vite"));
  // Exit status 2 refuses the call. The reason also goes to stderr, followed by a newline.
  EXPECT_EQ(blocked.exit_code, 2);
  auto answer = ParseOrderedJson(blocked.out);
  ASSERT_TRUE(answer) << blocked.out;
  std::string reason = (*answer)["reason"];
  EXPECT_EQ(reason.rfind("Blocked: `pkill (by name or -f pattern)` is a broad", 0), 0u);
  EXPECT_EQ(blocked.err, reason + "\n");
  // ParseOrderedJson keeps key order, so comparing dumps also checks the order of the keys at both
  // levels.
  EXPECT_EQ(answer->dump(), OrderedJson({{"decision", "block"},
                                         {"hookSpecificOutput",
                                          {{"hookEventName", "PreToolUse"},
                                           {"permissionDecision", "deny"},
                                           {"permissionDecisionReason", reason}}},
                                         {"reason", reason}})
                                .dump());
  EXPECT_NE(blocked.out.find("mycmd \\u0026 echo"), std::string::npos);

  // Only Bash commands are judged, so killall under Write passes. A plain kill and an empty
  // command are allowed silently too.
  for (const auto& allowed :
       {input("Write", "killall x"), input("Bash", "kill 4242"), input("Bash", "")}) {
    auto r = hook({"guard"}, allowed);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // Input that is not JSON is let through with status 0 rather than refused.
  EXPECT_EQ(hookRaw({"guard"}, "killall x").exit_code, 0);
  // The guard never posts metadata.
  EXPECT_TRUE(posted().empty());
}

TEST_F(HookE2ETest, ServiceFailureNeverChangesTheAnswer) {
  session.ServerHost = "127.0.0.1:1";  // nothing listens there
  ASSERT_TRUE(core::WriteSessionFile(session));
  auto r = hook({"session"}, Json{{"cwd", workspace}, {"session_id", "c1"}});
  EXPECT_EQ(r.exit_code, 0);
  // Although the post fails, the session answer still names the configured host and exits 0.
  EXPECT_NE(r.out.find("http://127.0.0.1:1/live/abcd1234"), std::string::npos);
}

// Claude Code hands a hook no OTEL_* variable; stream start put the exporter settings into the
// broadcast's environment under QUORLANE_* names too.
TEST_F(HookE2ETest, SpanExportsWithTheHandedOverSettings) {
  testing::Collector collector;
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  // Only the QUORLANE_* forms of the settings are passed. The span must still reach the collector,
  // with TRACEPARENT as its parent and its resource attribute taken from
  // QUORLANE_OTEL_RESOURCE_ATTRIBUTES.
  auto r = hook({"prompt"}, Json{{"cwd", workspace}, {"prompt", "hi"}},
                {"TRACEPARENT=" + parent, "QUORLANE_OTLP_ENDPOINT=" + collector.url(),
                 "QUORLANE_OTLP_PROTOCOL=http/json",
                 "QUORLANE_OTEL_RESOURCE_ATTRIBUTES=quorlane.stream_id=abcd1234"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json spans = collector.WaitForSpans(1);
  const Json hook = testing::FindSpan(spans, "quorlane.hook");
  ASSERT_FALSE(hook.is_null()) << spans.dump();
  EXPECT_EQ(hook["traceId"], "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(hook["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ(hook["attributes"]["hook.type"], "prompt");
  EXPECT_EQ(hook["resource"]["quorlane.stream_id"], "abcd1234");
  // The http/json protocol setting shows up as an application/json request.
  EXPECT_EQ(collector.Requests()[0]["contentType"], "application/json");
}

}  // namespace
}  // namespace quorlane::hooks
