#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "control/control_test_fixture.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "platform/format.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::mcp {
namespace {

using testing::ScopedEnv;

// Tools against a real control server whose message loop and restart operation record what
// they are handed.
class ToolsTest : public control::ControlServerTest {
 protected:
  ToolsTest() { context.socketPath = m_socket; }

  // Calls a tool and returns its result (text, isError); fails the test on a JSON-RPC error.
  ToolResult call(const std::string& name, const Json& arguments = nullptr) {
    Json params = {{"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    auto reply = ParseJson(handleMCPToolCall(context, 1, params));
    EXPECT_TRUE(reply && reply->contains("result")) << (reply ? DumpJson(*reply) : "");
    if (!reply || !reply->contains("result")) return {"<no result>", true};
    const Json& result = (*reply)["result"];
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
  }

  ToolContext context;
};

TEST_F(ToolsTest, StatusRestartAndServerChangeGoThroughTheControlAPI) {
  {
    std::lock_guard lock(m_status.Mu);
    m_status.SessionID = "abcd1234";
    m_status.Phase = "live";
    m_status.ClaudeSessionID = "claude-1";
    m_status.TmuxSession = "quorlane-abcd1234";
  }
  auto status = call("get_broadcast_status");
  EXPECT_FALSE(status.isError);
  EXPECT_EQ(
      status.text,
      R"({"broadcastId":"","pendingImages":0,"phase":"live","pinCode":"","sessionId":"abcd1234","uptime":"","url":"","viewers":0})");

  EXPECT_EQ(call("restart_claude", Json::object()).text,
            R"({"ok":true,"message":"restart signal sent"})");
  // Each restart runs in a background task: wait for one before asking for the next.
  ASSERT_EQ(WaitForRestarts(1).size(), 1u);
  call("restart_claude", {{"clearContext", true}});
  auto restarts = WaitForRestarts(2);
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_TRUE(restarts[0].resume);
  EXPECT_FALSE(restarts[1].resume);  // a fresh context
  EXPECT_EQ(restarts[1].tmuxSession, "quorlane-abcd1234");

  auto changed = call("change_broadcast_url", {{"server_host", "localhost:3000"}});
  EXPECT_FALSE(changed.isError);
  EXPECT_EQ(
      changed.text,
      R"({"ok":true,"serverHost":"localhost:3000","url":"http://localhost:3000/live/abcd1234"})");
  std::lock_guard lock(m_status.Mu);
  EXPECT_EQ(m_status.ServerHost, "localhost:3000");
}

struct ArgsCase {
  std::string tool;
  Json arguments;
  std::string text;
  bool isError;
};

TEST_F(ToolsTest, ValidatesArgumentsAndPassesOtelSettings) {
  const std::vector<ArgsCase> cases = {
      {"change_broadcast_url", Json::object(), "server_host is required", true},
      // A member of the wrong type spoils the whole decode.
      {"change_broadcast_url", {{"server_host", 5}}, "server_host is required", true},
      {"configure_otel", nullptr, "endpoint is required (e.g. \"localhost:21208\")", true},
      {"configure_otel", Json::array({1}), "endpoint is required (e.g. \"localhost:21208\")", true},
      {"configure_otel",
       {{"endpoint", "c:4318"}, {"insecure", "no"}},
       "endpoint is required (e.g. \"localhost:21208\")",
       true},
      {"configure_otel",
       {{"endpoint", "c:4318"}},
       R"(OpenTelemetry configured: {"endpoint":"c:4318","insecure":true,"ok":true,"service_name":""})",
       false},
      {"configure_otel",
       {{"endpoint", "c:4318"}, {"insecure", false}, {"service_name", "svc"}},
       R"(OpenTelemetry configured: {"endpoint":"c:4318","insecure":false,"ok":true,"service_name":"svc"})",
       false},
      // An error body of the API is still the tool's answer.
      {"configure_otel",
       {{"endpoint", "fail:1"}},
       "OpenTelemetry configured: {\"error\":\"otel exporter: refused\",\"ok\":false}",
       false},
      {"select_session", {{"session_id", ""}}, "session_id is required", true},
      {"share_media", Json::object(), "file_path is required", true},
      {"share_image", Json::object(), "image_path is required", true},
  };
  for (const auto& c : cases) {
    auto result = call(c.tool, c.arguments);
    EXPECT_EQ(result.text, c.text) << c.tool << " " << DumpJson(c.arguments);
    EXPECT_EQ(result.isError, c.isError) << c.tool << " " << DumpJson(c.arguments);
  }
}

TEST_F(ToolsTest, UnreachableOrchestratorIsReportedByEveryControlTool) {
  context.socketPath = m_dir.file("nothing-here.sock");
  const std::vector<std::pair<std::string, Json>> cases = {
      {"get_broadcast_status", nullptr},
      {"restart_claude", nullptr},
      {"change_broadcast_url", {{"server_host", "h"}}},
      {"configure_otel", {{"endpoint", "e:1"}}},
      {"stop_broadcast", nullptr},
  };
  const std::vector<std::string> prefixes = {
      "Failed to get status: ", "Failed to restart Claude: ", "Failed to change server: ",
      "Failed to configure OTEL: ", "Failed to stop broadcast: "};
  for (size_t i = 0; i < cases.size(); ++i) {
    auto result = call(cases[i].first, cases[i].second);
    EXPECT_TRUE(result.isError) << cases[i].first;
    EXPECT_EQ(result.text.rfind(prefixes[i] + "control server unavailable: ", 0), 0u)
        << result.text;
  }
}

TEST_F(ToolsTest, BadParamsAndUnknownToolsAreJsonRpcErrors) {
  struct Case {
    std::optional<Json> params;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"},
      {Json("x"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"},
      {Json{{"name", 1}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"},
      {Json{{"name", "nope"}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: nope"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handleMCPToolCall(context, 1, c.params), c.reply);
}

// Session files in a private state directory: one of a live process (ours), one of a dead one.
class SessionToolsTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    write("aaaa1111", ::getpid(), 3725);
    write("bbbb2222", ::getpid(), 42);
  }
  void write(const std::string& id, int pid, int64_t age) {
    core::SessionFile file;
    file.SessionID = id;
    file.BroadcastID = id;
    file.ServerHost = "localhost:3000";
    file.Project = "proj";
    file.PID = pid;
    file.StartedAt = static_cast<int64_t>(std::time(nullptr)) - age;
    ASSERT_TRUE(core::WriteSessionFile(file));
  }
  testing::TempDir home;
  ScopedEnv quorlaneHome{"QUORLANE_HOME", home.path()};
  static constexpr int kDeadPid = 99999999;
};

TEST_F(SessionToolsTest, ListMarksTheSelectedSessionAndDropsDeadOnes) {
  write("cccc3333", kDeadPid, 10);
  context.selectedSession = "bbbb2222";
  auto list = call("list_sessions");
  EXPECT_FALSE(list.isError);
  const std::string pid = std::to_string(::getpid());
  // The age may have grown by a second while the test ran.
  const std::string first = "- **aaaa1111** \u2014 localhost:3000 \u00b7 proj \u00b7 up 1h2m";
  const std::string second =
      "- **bbbb2222** (selected) \u2014 localhost:3000 \u00b7 proj \u00b7 up 4";
  EXPECT_EQ(list.text.rfind("Active sessions (2):\n" + first, 0), 0u) << list.text;
  EXPECT_NE(list.text.find("\n" + second), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("s (pid " + pid + ")"), std::string::npos) << list.text;
  EXPECT_EQ(list.text.find("cccc3333"), std::string::npos);
  EXPECT_FALSE(core::FileExists(core::SessionFilePath("cccc3333")));
}

TEST_F(SessionToolsTest, SelectFindsLiveAndEndedSessionsButNothingElse) {
  write("dead0000", kDeadPid, 10);
  auto chosen = call("select_session", {{"session_id", "dead0000"}});
  EXPECT_FALSE(chosen.isError);
  EXPECT_EQ(chosen.text, "Selected session: dead0000 (localhost:3000 \u00b7 proj)");
  EXPECT_EQ(context.selectedSession, "dead0000");

  for (const std::string id : {"zzzz9999", "../aaaa1111", "a\"b"}) {
    auto missing = call("select_session", {{"session_id", id}});
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(missing.text, "Session " + Quote(id) + " not found");
  }
  EXPECT_EQ(context.selectedSession, "dead0000");  // a failed choice keeps the old one
}

TEST_F(SessionToolsTest, NoSessionsIsNotAnError) {
  ::unlink(core::SessionFilePath("aaaa1111").c_str());
  ::unlink(core::SessionFilePath("bbbb2222").c_str());
  auto list = call("list_sessions");
  EXPECT_FALSE(list.isError);
  EXPECT_EQ(list.text, "No active quorlane sessions found.");
}

TEST(DebugEnvTest, MasksCredentialsKeepingOrderAndNames) {
  const std::vector<std::string> env = {"PATH=/bin",
                                        "ORVANTA_TOKEN=t0k",
                                        "orvanta_repo_token=t1k",
                                        "AWS_SECRET_ACCESS_KEY=s",
                                        "MY_Password=p",
                                        "GH_AUTH=x",
                                        "QUORLANE_OTLP_HEADERS=api-key=k",
                                        "HTTPS_PROXY=http://user:pw@proxy:3128",
                                        "EMPTY=",
                                        "A=b=c"};
  EXPECT_EQ(
      DebugEnvText(env),
      "PATH=/bin\nORVANTA_TOKEN=****\norvanta_repo_token=****\nAWS_SECRET_ACCESS_KEY=****\n"
      "MY_Password=****\nGH_AUTH=****\nQUORLANE_OTLP_HEADERS=****\nHTTPS_PROXY=http://user:****@proxy:3128\nEMPTY=\nA=b=c");
}

}  // namespace
}  // namespace quorlane::mcp
