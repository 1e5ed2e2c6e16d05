// The real Claude Code beside a running orchestrator: the stop gate of an unattended job
// ending the broadcast, the MCP server registered by stream start, and Claude Code launched
// by the orchestrator in its pane, typed into by a viewer, its hooks joining the trace.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.hpp"
#include "platform/files.hpp"
#include "relay/keyboard.hpp"
#include "telemetry/collector.hpp"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLiveGateReason =
    "Before finishing, you must call the stop_broadcast MCP tool to finalize the session.";

TEST_F(BroadcastTest, LiveGateRefusesTwiceThenEndsTheBroadcastAsIncomplete) {
  startOrchestrator("", {}, false);
  const std::string id = goLive()["sessionId"];
  model.Default({{"text", "Finished."}});

  auto r = claudePrint("finish the job", {"ORVANTA_JOB_MODE=1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << model.Log();
  // Each refusal reached the model and sent the agent back to work; the third stop let it
  // finish.
  EXPECT_EQ(model.RequestsWith(kLiveGateReason).size(), 2u) << model.Log();

  Json events = service.WaitForRequests("/api/lives/session-event", 2, 40s);
  ASSERT_EQ(events.size(), 2u) << errors();
  const Json end = Json::parse(events[1]["body"].get<std::string>());
  EXPECT_EQ(end["sessionId"], id);
  EXPECT_EQ(end["event"], "end");
  EXPECT_EQ(end["conclusion"], "incomplete");
  EXPECT_EQ(end["message"], "Session ended without explicit stop_broadcast call");
}

TEST_F(BroadcastTest, McpServerFromStreamStartAnswersFromTheOrchestrator) {
  startOrchestrator("--plugin quorlane", {}, false);
  const std::string id = goLive()["sessionId"];
  ASSERT_TRUE(fs::exists(work + "/.mcp.json"));

  auto listed = claude({"mcp", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("quorlane"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Connected"), std::string::npos) << listed.out;

  const std::string tool = "mcp__quorlane__get_broadcast_status";
  model.Reply({{"lastUser", "how is the broadcast"}, {"tool", tool}},
              {{"tool", Json{{"name", tool}, {"input", Json::object()}}}});
  model.Reply({{"lastUser", "\"sessionId\":\"" + id + "\""}}, {{"text", "It is live."}});
  auto r = claudePrint("how is the broadcast?");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << model.Log();
  EXPECT_NE(r.out.find("It is live."), std::string::npos) << r.out << model.Log();
  const auto answered = model.RequestsWith("\"phase\":\"live\"");
  ASSERT_FALSE(answered.empty()) << model.Log();
  EXPECT_NE(answered.front()["lastUser"].get<std::string>().find(id), std::string::npos);
}

TEST_F(BroadcastTest, ViewerTypesIntoClaudeCodeAndItsHooksJoinTheBroadcastTrace) {
  testing::Collector collector;
  const std::string pin = "2468";
  startOrchestrator(
      "",
      {"QUORLANE_KEYBOARD_PIN=" + pin, "OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url(),
       "OTEL_EXPORTER_OTLP_PROTOCOL=http/json", "OTEL_BSP_SCHEDULE_DELAY=200"},
      true);
  const std::string id = goLive()["sessionId"];
  const std::string pane = "quorlane-" + id + ":main";

  // Claude Code reaches its prompt with nothing asked: the home was prepared for it.
  std::string screen;
  ASSERT_TRUE(tmux.WaitForText(pane, "bypass permissions on", 120s, &screen)) << screen << errors();

  // A viewer with the PIN types a prompt; it reaches the model.
  model.Reply({{"lastUser", "hello from a viewer"}, {"tool", "Bash"}},
              {{"text", "Hello, viewer."}});
  const std::string hash = relay::Sha256Hex(pin);
  auto type = [&](const Json& message) {
    Json with_pin = message;
    with_pin["pinHash"] = hash;
    return service.Script("ws/send", {{"path", "/api/lives/broadcast/ws"}, {"json", with_pin}});
  };
  EXPECT_EQ(type({{"type", "input"}, {"data", "hello from a viewer"}})["sent"], 1);
  ASSERT_TRUE(tmux.WaitForText(pane, "hello from a viewer", 30s, &screen)) << screen;
  type({{"type", "special-key"}, {"key", "Enter"}});
  ASSERT_TRUE(model.WaitToSee("hello from a viewer", 90s)) << model.Log();
  EXPECT_TRUE(tmux.WaitForText(pane, "Hello, viewer.", 60s, &screen)) << screen;
  Json prompts;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        prompts = Json(metadata());
        for (const auto& record : prompts) {
          if (record.value("subtype", "") == "prompt") return true;
        }
        return false;
      },
      30s));

  // The hooks run with OTEL_* removed by Claude Code, yet their spans arrive as children of
  // the stream's start span, carrying the stream id.
  Json start, hooks = Json::array();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const Json spans = collector.Spans();
        start = testing::FindSpan(spans, "quorlane.stream.start");
        hooks = Json::array();
        for (const auto& span : spans) {
          if (span.value("name", "") == "quorlane.hook") hooks.push_back(span);
        }
        return !start.is_null() && hooks.size() >= 2;
      },
      30s))
      << collector.Spans().dump(1);
  for (const auto& span : hooks) {
    SCOPED_TRACE(span.dump());
    EXPECT_EQ(span["traceId"], start["traceId"]);
    EXPECT_EQ(span["parentSpanId"], start["spanId"]);
    EXPECT_EQ(span["resource"].value("quorlane.stream_id", ""), id);
  }
}

}  // namespace
}  // namespace quorlane::agent
