// The real executable as `quorlane mcp serve`, fed through a pipe, with its state directory in
// a temp dir where a control server of the test's own listens.

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "control/control_test_fixture.hpp"
#include "core/debug.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::mcp {
namespace {

class ServeTest : public control::ControlServerTest {
 protected:
  void SetUp() override {
    // The path every client computes from QUORLANE_HOME.
    m_socket = m_dir.path() + "/.quorlane/control.sock";
    Start();
    ASSERT_TRUE(MakeDirs(work, 0755));
  }

  // Runs the server over the input lines; returns (exit status, reply lines, stderr).
  struct Outcome {
    int exitCode = -1;
    std::vector<std::string> replies;
    std::string err;
  };
  Outcome serve(const std::vector<std::string>& lines,
                std::vector<std::string> args = {"mcp", "serve"},
                std::vector<std::string> extraEnv = {}) {
    RunOptions options;
    options.argv = {Getenv("QUORLANE_BIN")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (auto& entry : CurrentEnvironment()) {
      if (StartsWith(entry, "QUORLANE_") || StartsWith(entry, "ORVANTA_") ||
          StartsWith(entry, "HOME=") || StartsWith(entry, "TMUX")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + m_dir.path());
    env.push_back("QUORLANE_HOME=" + m_dir.path());
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    options.env = env;
    options.cwd = work;
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(30);
    auto result = quorlane::Run(options);
    Outcome outcome;
    if (!result) {
      ADD_FAILURE() << result.error().message;
      return outcome;
    }
    outcome.exitCode = result->exit_code;
    outcome.err = result->err;
    for (auto& line : Split(result->out, '\n')) {
      if (!line.empty()) outcome.replies.push_back(line);
    }
    EXPECT_TRUE(result->out.empty() || result->out.back() == '\n');
    return outcome;
  }

  static std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
           "}}";
  }
  // The text of a tool result reply.
  static std::string text(const std::string& reply) {
    auto parsed = ParseJson(reply);
    if (!parsed) return "<bad json>";
    return (*parsed)["result"]["content"][0]["text"].get<std::string>();
  }

  std::string work = m_dir.path() + "/work";
};

TEST_F(ServeTest, AgentSessionFromHandshakeToStop) {
  {
    std::lock_guard lock(m_status.Mu);
    m_status.SessionID = "abcd1234";
    m_status.Phase = "live";
  }
  core::SessionFile file;
  file.SessionID = "abcd1234";
  // Nothing listens there: the archive upload that follows the stop goes nowhere.
  file.ServerHost = "127.0.0.1:1";
  file.Project = "demo";
  file.PID = ::getpid();
  file.StartedAt = static_cast<int64_t>(std::time(nullptr));
  {
    testing::ScopedEnv home("QUORLANE_HOME", m_dir.path());
    ASSERT_TRUE(core::WriteSessionFile(file));
  }
  auto outcome = serve(
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", call(2, "get_broadcast_status"),
       call(3, "restart_claude", R"({"clearContext":true})"),
       call(4, "select_session", R"({"session_id":"abcd1234"})"), call(5, "list_sessions"),
       call(6, "stop_broadcast", R"({"message":"done","conclusion":"success"})")},
      {"mcp", "serve", "--plugin", "quorlane"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_EQ(outcome.replies.size(), 7u) << Join(outcome.replies, "\n");
  EXPECT_EQ(outcome.replies[0].rfind(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities")", 0), 0u);
  EXPECT_NE(outcome.replies[2].find(R"(\"phase\":\"live\")"), std::string::npos)
      << outcome.replies[2];
  EXPECT_EQ(text(outcome.replies[3]), R"({"ok":true,"message":"restart signal sent"})");
  EXPECT_EQ(text(outcome.replies[4]), "Selected session: abcd1234 (127.0.0.1:1 \u00b7 demo)");
  EXPECT_EQ(text(outcome.replies[5]).rfind("Active sessions (1):\n- **abcd1234** (selected)", 0),
            0u)
      << text(outcome.replies[5]);
  EXPECT_NE(text(outcome.replies[6]).find("Session will end in 10 seconds"), std::string::npos);

  auto restarts = WaitForRestarts(1);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_FALSE(restarts[0].resume);
  auto messages = m_loop.WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  auto* stop = std::get_if<core::ControlStopMsg>(&messages[0]);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->Message, "done");
  EXPECT_EQ(stop->Conclusion, "success");
  EXPECT_EQ(stop->GitCommit, "");  // the working directory is no repository
}

TEST_F(ServeTest, SelectedSessionComesFromTheEnvironment) {
  auto outcome = serve({call(1, "list_sessions"), call(2, "debug_env")}, {"mcp", "serve"},
                       {"QUORLANE_SESSION_ID=zzzz0000", "ORVANTA_TOKEN=hunter2"});
  ASSERT_EQ(outcome.replies.size(), 2u);
  EXPECT_EQ(text(outcome.replies[0]), "No active quorlane sessions found.");
  const std::string env = text(outcome.replies[1]);
  EXPECT_NE(env.find("QUORLANE_SESSION_ID=zzzz0000"), std::string::npos);
  EXPECT_NE(env.find("ORVANTA_TOKEN="), std::string::npos);
  EXPECT_EQ(env.find("hunter2"), std::string::npos);
}

// A large tool argument must not take the tools away: the line is refused, serving goes on.
TEST_F(ServeTest, OverlongLineIsRefusedAndServingGoesOn) {
  const std::string huge =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":{"a":")" +
      std::string(1 << 20, 'x') + R"("}},"id":1})";
  auto outcome = serve({R"({"jsonrpc":"2.0","id":0,"method":"ping"})", huge,
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})"});
  EXPECT_EQ(outcome.exitCode, 0);
  ASSERT_EQ(outcome.replies.size(), 3u);
  EXPECT_EQ(
      outcome.replies[1],
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Request too large: a line may hold 1 MiB"}})");
  EXPECT_EQ(outcome.replies[2],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST_F(ServeTest, WrongSubcommandPrintsUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"mcp"}, {"mcp", "start"}}) {
    auto outcome = serve({}, args);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.err, "usage: quorlane mcp serve\n");
    EXPECT_TRUE(outcome.replies.empty());
  }
}

}  // namespace
}  // namespace quorlane::mcp
