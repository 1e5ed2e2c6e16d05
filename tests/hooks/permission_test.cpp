// The permission vote: the question and the reply parser on their own, then the whole
// request against the service stand-in with a short vote window, its spans at the collector
// stand-in, and one run of the real binary.
#include <gtest/gtest.h>

#include "hook_fixture.hpp"
#include "hooks/permission.hpp"
#include "platform/format.hpp"
#include "support/stored_login.hpp"
#include "telemetry/collector.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

using namespace std::chrono_literals;

TEST(PermissionQuestionTest, NamesTheTargetOfTheTool) {
  struct Case {
    const char* tool;
    Json input;
    const char* want;
  };
  // The target is the first non-empty string among file_path, path and command, in that order, so
  // an empty file_path and a numeric path fall through to command. Other keys such as url, or
  // input that is not an object, give the bare tool name.
  const std::vector<Case> cases = {
      {"Bash", {{"command", "npm test"}}, "Bash(npm test)"},
      {"Edit", {{"file_path", "/a/b.txt"}, {"command", "x"}}, "Edit(/a/b.txt)"},
      {"Glob", {{"path", "/src"}, {"command", "x"}}, "Glob(/src)"},
      {"Edit", {{"file_path", ""}, {"path", 7}, {"command", "ls"}}, "Edit(ls)"},  // first usable
      {"WebFetch", {{"url", "http://x"}}, "WebFetch"},
      {"Bash", Json("npm test"), "Bash"},  // not an object
      {"Bash", Json(nullptr), "Bash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionQuestion(c.tool, c.input), c.want) << c.input.dump();
  }
}

TEST(VoteReplyTest, ResolvedOnlyWhenTheAnswerIsAString) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<std::string> answer;
  };
  // A string answer, even an empty one, counts as resolved. A null or missing answer, or a body
  // that is just null, parses with no answer. A non-string answer, an array, non-JSON text or an
  // empty body fails to parse.
  const std::vector<Case> cases = {
      {R"({"resolvedAnswer":"DENY","deadline":1})", true, "DENY"},
      {R"({"resolvedAnswer":""})", true, ""},
      {R"({"resolvedAnswer":null,"deadline":1})", true, std::nullopt},
      {R"({"error":"not found"})", true, std::nullopt},
      {"null", true, std::nullopt},
      {R"({"resolvedAnswer":true})", false, std::nullopt},
      {R"(["deny"])", false, std::nullopt},
      {"<html>busy</html>", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = ParseVoteReply(c.body);
    ASSERT_EQ(reply.has_value(), c.ok) << c.body;
    if (c.ok) {
      // The reply holds an optional answer, which is compared with the expected optional.
      EXPECT_EQ(*reply, c.answer) << c.body;
    }
  }
}

TEST(PermissionDenyOutputTest, IsTheDecisionClaudeCodeHonours) {
  auto parsed = ParseJson(PermissionDenyOutput());
  ASSERT_TRUE(parsed);
  const Json& specific = (*parsed)["hookSpecificOutput"];
  EXPECT_EQ(specific["hookEventName"], "PermissionRequest");
  EXPECT_EQ(specific["decision"]["behavior"], "deny");
  EXPECT_EQ(specific["decision"]["message"], "Team voted to deny this operation.");
}

class PermissionTest : public HookRunTest {
 protected:
  // A window of 300 ms polled every 20 ms: about 15 polls.
  PermissionOptions quick{300ms, 20ms};

  // Setting cwd to the workspace makes findSessionForInput match the fixture's broadcast. The
  // request then runs in-process with the short window. If no session is found, the expectation
  // fails and a default outcome is returned.
  HookOutcome request(Json input) {
    input["cwd"] = workspace;
    auto in = findSessionForInput(DumpJson(input));
    EXPECT_TRUE(in.has_value());
    return in ? handlePermissionInput(*in, quick) : HookOutcome{};
  }
  Json votePolls() { return service.Requests("/api/lives/question-vote"); }
};

TEST_F(PermissionTest, DenyVoteRefusesTheToolAndIsTraced) {
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  ScopedEnv protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  ScopedEnv traceparent("TRACEPARENT", parent);
  auto [shutdown, status] = telemetry::InitOTEL();
  ASSERT_TRUE(status) << status.error().message;

  // The vote resolves only after two open polls, so DENY arrives on the third. The id contains a
  // space and & to check that the query is escaped.
  service.Script("vote", {{"toolUseId", "tu 1&x"}, {"resolvedAnswer", "DENY"}, {"afterPolls", 2}});
  auto outcome = request({{"tool_name", "Bash"},
                          {"tool_input", {{"command", "rm -rf build"}}},
                          {"tool_use_id", "tu 1&x"},
                          {"permission_suggestions", Json::array({"allow-once"})}});
  shutdown();
  // A denial returns status 1, with the deny decision as its output.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, PermissionDenyOutput());

  auto records = posted();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["subtype"], "permission_request");
  EXPECT_EQ(records[0]["toolName"], "Bash");
  EXPECT_EQ(records[0]["toolInput"], Json({{"command", "rm -rf build"}}));
  EXPECT_EQ(records[0]["toolUseId"], "tu 1&x");
  EXPECT_EQ(records[0]["question"], "Bash(rm -rf build)");
  EXPECT_EQ(records[0]["permissionSuggestions"], Json::array({"allow-once"}));

  // The id travels escaped and comes back whole; the vote is polled until it resolves.
  Json polls = votePolls();
  ASSERT_EQ(polls.size(), 3u) << polls.dump();
  EXPECT_EQ(polls[0]["query"]["toolUseId"], "tu 1&x");
  EXPECT_EQ(polls[0]["query"]["sessionId"], "abcd1234");

  Json spans = collector.WaitForSpans(5);  // request, metadata post, three polls
  Json main = testing::FindSpan(spans, "quorlane.permission_request");
  ASSERT_FALSE(main.is_null()) << spans.dump();
  EXPECT_EQ(main["traceId"], "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(main["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ(main["attributes"]["decision"], "DENY");
  EXPECT_EQ(main["attributes"]["decision.source"], "team_vote");
  // Attempts are counted from 1, so the third poll is attempt 3.
  EXPECT_EQ(main["attributes"]["poll.final_attempt"], 3);
  // false because the input carried its own tool_use_id.
  EXPECT_EQ(main["attributes"]["synthetic_id"], false);
  // Code 2 is the OTLP error status, so a denial is recorded as a failed span.
  EXPECT_EQ(main["status"]["code"], 2);
  EXPECT_EQ(main["status"]["message"], "permission denied by team");
  std::vector<std::string> events;
  for (const auto& e : main["events"]) events.push_back(e["name"]);
  EXPECT_EQ(events, (std::vector<std::string>{"metadata_posted", "vote_resolved"}));

  std::vector<Json> poll_spans;
  for (const auto& s : spans) {
    if (s["name"] == "quorlane.permission_request.poll") poll_spans.push_back(s);
  }
  ASSERT_EQ(poll_spans.size(), 3u);
  for (const auto& s : poll_spans) {
    // A poll span has no parent, not even the request span.
    EXPECT_EQ(s["parentSpanId"], "") << "each poll is a root span";
    EXPECT_EQ(s["attributes"]["poll.http_status"], 200);
  }
  EXPECT_EQ(poll_spans[2]["attributes"]["poll.resolved"], true);
  EXPECT_EQ(poll_spans[2]["attributes"]["poll.answer"], "DENY");
}

// Whatever else the service answers, the tool is left to Claude Code: no output, status 0.
TEST_F(PermissionTest, EveryOtherOutcomeLetsClaudeCodeDecide) {
  struct Case {
    const char* name;
    Json vote;   // scripted vote, or null
    Json reply;  // scripted reply rule, or null
    bool polls_to_deadline;
  };
  // Any resolved answer other than deny ends polling at once: "allow" and "" take exactly one
  // poll. No vote, a 404 or a non-JSON body leaves the vote open until the window closes.
  const std::vector<Case> cases = {
      {"allow", {{"resolvedAnswer", "allow"}}, nullptr, false},
      {"empty answer", {{"resolvedAnswer", ""}}, nullptr, false},
      {"never resolved", nullptr, nullptr, true},
      {"404 without an answer",
       nullptr,
       {{"status", 404}, {"body", {{"error", "no such vote"}}}},
       true},
      {"not JSON", nullptr, {{"status", 502}, {"body", "<html>bad gateway</html>"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting first keeps one case's vote from answering the next. The per-case poll counts rely
    // on it clearing the recorded requests too.
    service.Script("reset", Json::object());
    if (!c.vote.is_null()) service.Script("vote", c.vote);
    if (!c.reply.is_null()) {
      Json rule = c.reply;
      rule["method"] = "GET";
      rule["path"] = "/api/lives/question-vote";
      service.Script("reply", rule);
    }
    auto outcome = request({{"tool_name", "Write"}, {"tool_use_id", "tu-2"}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    std::size_t polls = votePolls().size();
    if (c.polls_to_deadline) {
      EXPECT_GE(polls, 2u);  // kept polling after an open reply
      // A 300 ms window at 20 ms intervals allows about 15 waits after the first poll, hence 16 at
      // most.
      EXPECT_LE(polls, 16u);
    } else {
      EXPECT_EQ(polls, 1u);
    }
  }
}

TEST_F(PermissionTest, UnreachableServiceTimesOutAndAllows) {
  session.ServerHost = "127.0.0.1:1";
  ASSERT_TRUE(core::WriteSessionFile(session));
  // The deny vote is never read, since nothing reaches the service.
  service.Script("vote", {{"resolvedAnswer", "deny"}});
  auto start = std::chrono::steady_clock::now();
  auto outcome = request({{"tool_name", "Bash"}, {"tool_use_id", "tu-3"}});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  // Failed polls do not end the wait early: the whole window elapses before the tool is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, quick.vote_window);
  EXPECT_TRUE(votePolls().empty());
}

// A window that closes without a vote allows the tool, and the span says so.
TEST_F(PermissionTest, TimeOutIsTracedAsAnAllow) {
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  auto [shutdown, status] = telemetry::InitOTEL();
  ASSERT_TRUE(status) << status.error().message;
  // No vote is scripted, so the window closes without an answer.
  auto outcome = request({{"tool_name", "Bash"}, {"tool_use_id", "tu-4"}});
  shutdown();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  const int polls = static_cast<int>(votePolls().size());
  EXPECT_GE(polls, 1);

  Json main = testing::FindSpan(collector.WaitForSpans(2), "quorlane.permission_request");
  ASSERT_FALSE(main.is_null());
  EXPECT_EQ(main["attributes"]["decision"], "allow");
  EXPECT_EQ(main["attributes"]["decision.source"], "timeout");
  // The attempt count in the span must equal the number of polls the service saw.
  EXPECT_EQ(main["attributes"]["poll.total_attempts"], polls);
  EXPECT_TRUE(main["attributes"].contains("poll.total_elapsed_ms"));
  EXPECT_EQ(main["status"]["code"], 0);
  std::vector<std::string> events;
  for (const auto& e : main["events"]) events.push_back(e["name"]);
  EXPECT_EQ(events, (std::vector<std::string>{"metadata_posted", "permission_timed_out"}));
}

// With a stored login, the metadata post and every vote poll carry its access token; without
// one they go out unauthenticated.
TEST_F(PermissionTest, StoredLoginAuthenticatesPostsAndPolls) {
  for (const char* id : {"tu-a", "tu-b"}) {
    // Each vote answers on the second poll of its id, so each request polls twice, four times in
    // all.
    service.Script("vote", {{"toolUseId", id}, {"resolvedAnswer", "allow"}, {"afterPolls", 1}});
  }
  // The first request runs before any login is stored and the second after, so only the second
  // carries a token.
  ASSERT_EQ(request({{"tool_name", "Read"}, {"tool_use_id", "tu-a"}}).status, 0);
  ASSERT_TRUE(testing::SaveTestLogin("access-1"));
  ASSERT_EQ(request({{"tool_name", "Read"}, {"tool_use_id", "tu-b"}}).status, 0);

  Json posts = service.Requests("/api/lives/metadata");
  Json polls = votePolls();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_FALSE(posts[0]["headers"].contains("authorization"));
  EXPECT_EQ(posts[1]["headers"]["authorization"], "Bearer access-1");
  // Polls 0 and 1 belong to tu-a, and polls 2 and 3 to tu-b.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Json& headers = polls[i]["headers"];
    if (i < 2) {
      EXPECT_FALSE(headers.contains("authorization"));
    } else {
      EXPECT_EQ(headers["authorization"], "Bearer access-1");
    }
  }
}

TEST_F(PermissionTest, MissingToolUseIdGetsASyntheticOne) {
  // A vote scripted without a toolUseId answers whatever id is polled.
  service.Script("vote", {{"resolvedAnswer", "allow"}});
  auto outcome = request({{"tool_name", "Read"}});
  EXPECT_EQ(outcome.status, 0);
  auto records = posted();
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0]["toolUseId"];
  const std::string prefix = "perm-abcd1234-";
  ASSERT_TRUE(StartsWith(id, prefix)) << id;
  EXPECT_EQ(id.substr(prefix.size()).find_first_not_of("0123456789"), std::string::npos) << id;
  // A millisecond epoch time now has 13 digits, more than the 12 this allows.
  EXPECT_GT(id.size(), prefix.size() + 12) << "milliseconds since the epoch";
  // A missing tool_input is posted as null, and missing suggestions are left out.
  EXPECT_TRUE(records[0]["toolInput"].is_null());
  EXPECT_FALSE(records[0].contains("permissionSuggestions"));
  Json polls = votePolls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["query"]["toolUseId"], id);
}

TEST_F(PermissionTest, QuestionsAndMalformedInputAreNotVotedOn) {
  // Question tools, a non-string tool_name and a non-string tool_use_id all end with status 0, and
  // nothing is posted or polled.
  for (const Json& input : {Json{{"tool_name", "AskUserQuestion"}, {"tool_use_id", "q1"}},
                            Json{{"tool_name", "AskFollowupQuestion"}}, Json{{"tool_name", 5}},
                            Json{{"tool_name", "Bash"}, {"tool_use_id", Json::array()}}}) {
    auto outcome = request(input);
    EXPECT_EQ(outcome.status, 0) << input.dump();
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(votePolls().empty());
}

// The production window through the real binary: a vote resolved at the first poll answers
// after one 2-second pause.
TEST_F(PermissionTest, BinaryWritesTheDenyDecision) {
  // A lowercase "deny" still refuses. This run uses the binary's own window rather than the short
  // one.
  service.Script("vote", {{"toolUseId", "tu-9"}, {"resolvedAnswer", "deny"}});
  auto r = hook({"permission-request"}, {{"cwd", workspace},
                                         {"tool_name", "Edit"},
                                         {"tool_input", {{"file_path", "/a/b.txt"}}},
                                         {"tool_use_id", "tu-9"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, PermissionDenyOutput());
  ASSERT_EQ(subtypes(), std::vector<std::string>{"permission_request"});
  EXPECT_EQ(posted()[0]["question"], "Edit(/a/b.txt)");
}

}  // namespace
}  // namespace quorlane::hooks
