// quorlane-model: which scripted reply answers which request, the Messages API replies it
// builds (plain and as server-sent events), and the stand-in over HTTP with its log.

#include <gtest/gtest.h>

#include "model/messages.hpp"
#include "model/script.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "support/stand_ins.hpp"

namespace quorlane::tools::model {
namespace {

// A request body with the messages (an array) and the named tools.
Json request(std::vector<Json> messages, const std::vector<std::string>& tools = {}) {
  Json body{{"model", "m"}, {"messages", messages}, {"system", "You are a test."}};
  body["tools"] = Json::array();
  for (const auto& name : tools) body["tools"].push_back(Json{{"name", name}});
  return body;
}

Json user(const Json& content) {
  return Json{{"role", "user"}, {"content", content}};
}

// Passes Summarize(body) to Take and returns the chosen reply's text, or an empty string when it
// has none.
std::string answer(Script& script, const Json& body) {
  auto choice = script.Take(Summarize(body));
  return choice.reply.value("text", "");
}

TEST(ModelScriptTest, RulesAnswerInOrderAndSideRequestsGetTheDefault) {
  Script script;
  // Rule 0 needs MARK in the last user message and a Bash tool and, with no times given, answers
  // once; rule 2 matches the system text and, with times -1, never runs out.
  ASSERT_TRUE(script.Add(
      {{"match", {{"lastUser", "MARK"}, {"tool", "Bash"}}}, {"reply", {{"text", "first"}}}}));
  ASSERT_TRUE(
      script.Add({{"match", {{"lastUser", "tool said hi"}}}, {"reply", {{"text", "second"}}}}));
  ASSERT_TRUE(script.Add({{"match", {{"anyText", "You are a test."}}},
                          {"reply", {{"text", "always"}}},
                          {"times", -1}}));

  // A title request quotes the prompt but offers no tools: it does not use up the rule.
  EXPECT_EQ(answer(script, request({user("Title for: MARK")})), "always");
  EXPECT_EQ(answer(script, request({user("do MARK")}, {"Bash"})), "first");
  // Rule 0 is used up after one answer, so the same request falls through to rule 2.
  EXPECT_EQ(answer(script, request({user("do MARK")}, {"Bash"})), "always");
  // Only the last user message counts, here a tool result in blocks.
  const Json result = user(
      Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "tool said hi"}}}));
  // Rule 1 sees the tool result's content as the last user text and, like rule 0, answers only
  // once.
  EXPECT_EQ(answer(script, request({user("MARK"), result}, {"Bash"})), "second");
  EXPECT_EQ(answer(script, request({user("MARK"), result}, {"Bash"})), "always");
  EXPECT_EQ(script.Rules()[0]["used"], 1);
  // Rule 2 counts the title request and both fall-throughs: 3.
  EXPECT_EQ(script.Rules()[2]["used"], 3);

  script.Reset();
  // Reset leaves no rules, so the built-in default OK. answers.
  EXPECT_EQ(answer(script, request({user("x")})), "OK.");
}

TEST(ModelScriptTest, MalformedRulesAreRefused) {
  // Each rule is refused for one reason: not an object, no reply, an empty reply, non-string text,
  // a tool with only input, empty or image content, a misspelled match key, a non-string tool, or
  // times 0.
  const Json rules[] = {
      Json::array(),
      Json{{"match", {{"lastUser", "x"}}}},
      Json{{"reply", Json::object()}},
      Json{{"reply", {{"text", 3}}}},
      Json{{"reply", {{"tool", {{"input", Json::object()}}}}}},
      Json{{"reply", {{"content", Json::array()}}}},
      Json{{"reply", {{"content", {{{"type", "image"}}}}}}},
      Json{{"match", {{"lastuser", "x"}}}, {"reply", {{"text", "t"}}}},
      Json{{"match", {{"tool", 1}}}, {"reply", {{"text", "t"}}}},
      Json{{"reply", {{"text", "t"}}}, {"times", 0}},
  };
  Script script;
  for (const auto& rule : rules) EXPECT_FALSE(script.Add(rule)) << rule.dump();
  // A refused rule is not stored.
  EXPECT_TRUE(script.Rules().empty());
}

// Joins the server-sent events of a streamed reply back into the message, the way a client
// of the real service does.
Json decodeEvents(const std::string& text, std::vector<std::string>& names) {
  // Follows the stream in order: message_start gives the message, each content_block_start appends
  // a block and an empty buffer at the same index, text deltas extend the block's text, other
  // deltas collect partial_json that is parsed into input at content_block_stop, and message_delta
  // sets stop_reason.
  Json message;
  std::vector<std::string> partial;
  for (const auto& chunk : Split(text, '\n')) {
    if (StartsWith(chunk, "event: ")) names.push_back(chunk.substr(7));
    if (!StartsWith(chunk, "data: ")) continue;
    Json data = Json::parse(chunk.substr(6));
    const std::string type = data["type"];
    if (type == "message_start") message = data["message"];
    if (type == "content_block_start") {
      message["content"].push_back(data["content_block"]);
      partial.emplace_back();
    }
    if (type == "content_block_delta") {
      Json& block = message["content"][data["index"].get<int>()];
      if (data["delta"]["type"] == "text_delta") {
        block["text"] = block["text"].get<std::string>() + data["delta"]["text"].get<std::string>();
      } else {
        partial[data["index"].get<int>()] += data["delta"]["partial_json"].get<std::string>();
      }
    }
    // Only blocks that received partial JSON get an input, so text blocks are left as they are.
    if (type == "content_block_stop" && !partial[data["index"].get<int>()].empty()) {
      message["content"][data["index"].get<int>()]["input"] =
          Json::parse(partial[data["index"].get<int>()]);
    }
    if (type == "message_delta") message["stop_reason"] = data["delta"]["stop_reason"];
  }
  return message;
}

TEST(ModelMessagesTest, StreamedReplyJoinsBackIntoTheMessage) {
  int tools = 0;
  // tools counts tool blocks across calls, so the first one here gets the id toolu_quorlane_1.
  auto blocks =
      ContentBlocks({{"text", "Grüße — a reply long enough to come in several pieces"},
                     {"tool", {{"name", "Bash"}, {"input", {{"command", "echo ünïcode && ls"}}}}}},
                    tools);
  ASSERT_TRUE(blocks);
  const MessageHead head{"msg_1", "m", 10};
  std::vector<std::string> names;
  const Json streamed = decodeEvents(MessageEvents(head, *blocks, 5), names);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  // The streamed events and MessageJson must both rebuild exactly these blocks, and any tool block
  // makes stop_reason tool_use.
  EXPECT_EQ(streamed["content"], *blocks);
  EXPECT_EQ(streamed["content"][1]["id"], "toolu_quorlane_1");
  EXPECT_EQ(streamed["stop_reason"], "tool_use");

  const Json plain = Json::parse(MessageJson(head, *blocks));
  EXPECT_EQ(plain["content"], *blocks);
  EXPECT_EQ(plain["stop_reason"], "tool_use");
  EXPECT_EQ(plain["model"], "m");

  auto text_only = ContentBlocks({{"text", "done"}}, tools);
  ASSERT_TRUE(text_only);
  EXPECT_EQ(StopReason(*text_only), "end_turn");
}

TEST(ModelProcessTest, AnswersOverHttpAndLogsEveryRequest) {
  testing::ModelProcess model;
  // One rule: hello as the last user text answers Hi there., and every other request gets the
  // default.
  model.Reply({{"lastUser", "hello"}}, {{"text", "Hi there."}});
  const std::string messages = model.url() + "/v1/messages?beta=true";
  auto post = [&](const std::string& url, const std::string& body) {
    return testing::Curl({"-X", "POST", "-H", "Content-Type: application/json", "-H",
                          "x-api-key: secret", "--data-binary", body, url});
  };

  const Json plain = Json::parse(post(messages, request({user("hello")}).dump()));
  EXPECT_EQ(plain["content"][0]["text"], "Hi there.");
  Json streamed_body = request({user("again")});
  streamed_body["stream"] = true;
  const std::string events = post(messages, streamed_body.dump());
  EXPECT_TRUE(StartsWith(events, "event: message_start\n")) << events;
  // The streamed request matches no rule, so the default OK. arrives inside the events.
  EXPECT_NE(events.find("\"text\":\"OK.\""), std::string::npos) << events;

  EXPECT_EQ(
      Json::parse(post(model.url() + "/v1/messages/count_tokens", "{}")).value("input_tokens", 0),
      1);
  const Json missing = Json::parse(post(model.url() + "/v1/other", "{}"));
  EXPECT_EQ(missing["type"], "error");
  const Json bad = Json::parse(post(messages, "not json"));
  EXPECT_EQ(bad["error"]["type"], "invalid_request_error");

  // The log has all five requests, including the token count, the unknown path and the bad body;
  // rule is 1-based with 0 for the default, the API key header is masked as <set>, and only the
  // two bodies built by request() contain the system text.
  const auto log = model.Requests();
  ASSERT_EQ(log.size(), 5u) << model.Log();
  EXPECT_EQ(log[0]["rule"], 1);
  EXPECT_EQ(log[0]["lastUser"], "hello");
  EXPECT_EQ(log[0]["headers"]["x-api-key"], "<set>");
  EXPECT_EQ(log[1]["rule"], 0);
  EXPECT_EQ(log[1]["stream"], true);
  EXPECT_EQ(log[3]["status"], 404);
  EXPECT_EQ(log[4]["body"], "not json");
  EXPECT_EQ(model.RequestsWith("You are a test.").size(), 2u);

  // A rule whose lastUser is not a string is refused, which Reply reports by throwing.
  EXPECT_THROW(model.Reply({{"lastUser", 1}}, {{"text", "x"}}), std::runtime_error);
}

}  // namespace
}  // namespace quorlane::tools::model
