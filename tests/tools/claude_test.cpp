// The scriptable claude stand-in, run directly and inside a private tmux server.

#include <gtest/gtest.h>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/subprocess.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

// Parses one JSON object per non-empty log line; a line that does not parse is reported as a
// failure and left out of the result.
std::vector<Json> logLines(const std::string& path) {
  std::vector<Json> lines;
  for (const auto& line : Split(ReadWholeFile(path), '\n')) {
    if (line.empty()) continue;
    auto parsed = ParseJson(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) lines.push_back(*parsed);
  }
  return lines;
}

TEST(FakeClaudeTest, MaintenanceCommands) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string output;
  };
  // Each case runs the program once; update with the status variable exits 3 yet still prints its
  // text, and EXIT_AFTER=0 with EXIT_STATUS=5 shows the SCREEN text and then exits with 5.
  const std::vector<Case> cases = {
      {{"--version"}, {}, 0, "2.1.0 (Claude Code)"},
      {{"--version"}, {"QUORLANE_FAKE_CLAUDE_VERSION=9.9.9"}, 0, "9.9.9"},
      {{"update"}, {}, 0, "up to date"},
      {{"update"}, {"QUORLANE_FAKE_CLAUDE_UPDATE_STATUS=3"}, 3, "up to date"},
      {{"install", "1.2.3"}, {}, 0, "1.2.3 installed"},
      {{"--print", "x"},
       {"QUORLANE_FAKE_CLAUDE_EXIT_AFTER=0", "QUORLANE_FAKE_CLAUDE_EXIT_STATUS=5",
        "QUORLANE_FAKE_CLAUDE_SCREEN=Quick safety check"},
       5,
       "Quick safety check"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.argv = {FakeClaudePath()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.env = CurrentEnvironment();
    // All runs append to one log, so it ends with one line per case, and lines[4] is the install
    // run.
    options.env->push_back("QUORLANE_FAKE_CLAUDE_LOG=" + dir.file("log"));
    options.env->insert(options.env->end(), c.env.begin(), c.env.end());
    options.timeout = 10s;
    auto result = quorlane::Run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, c.status) << c.args[0];
    EXPECT_NE(result->out.find(c.output), std::string::npos) << c.args[0] << ": " << result->out;
  }
  auto lines = logLines(dir.file("log"));
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[4]["argv"], Json({"install", "1.2.3"}));
}

TEST(FakeClaudeTest, LogsArgumentsAndBroadcastEnvironmentWithoutSecrets) {
  TempDir dir;
  RunOptions options;
  options.argv = {FakeClaudePath(),         "--dangerously-skip-permissions",
                  "--append-system-prompt", "say \"hi\"\nplease",
                  "--session-id",           "0b6e2d38-7f1c-4d5e-9a2b-3c4d5e6f7a8b"};
  // An explicit environment: PATH plus the variables whose logging is under test.
  options.env = {"PATH=/usr/bin:/bin",
                 "QUORLANE_FAKE_CLAUDE_LOG=" + dir.file("log"),
                 "QUORLANE_FAKE_CLAUDE_EXIT_AFTER=0",
                 "QUORLANE_SESSION_ID=ab12cd34",
                 "ORVANTA_TOKEN=very-secret",
                 "UNRELATED=x",
                 "HISTFILE="};
  options.cwd = dir.path();
  options.timeout = 10s;
  auto result = quorlane::Run(options);
  ASSERT_TRUE(result);
  auto lines = logLines(dir.file("log"));
  ASSERT_EQ(lines.size(), 1u);
  const Json& start = lines[0];
  EXPECT_EQ(start["event"], "start");
  // The logged argv leaves out the program path, so index 2 is the prompt text with its quotes and
  // newline intact and index 4 is the session id.
  EXPECT_EQ(start["argv"][2], "say \"hi\"\nplease");
  EXPECT_EQ(start["argv"][4], "0b6e2d38-7f1c-4d5e-9a2b-3c4d5e6f7a8b");
  EXPECT_EQ(start["cwd"], dir.path());
  // Only chosen variables are logged: the session variable by value, the token variable as <set>
  // with its value absent from the whole file, an empty HISTFILE as empty, and UNRELATED not at
  // all.
  EXPECT_EQ(start["env"]["QUORLANE_SESSION_ID"], "ab12cd34");
  EXPECT_EQ(start["env"]["ORVANTA_TOKEN"], "<set>");
  EXPECT_EQ(start["env"]["HISTFILE"], "");
  EXPECT_FALSE(start["env"].contains("UNRELATED"));
  EXPECT_EQ(ReadWholeFile(dir.file("log")).find("very-secret"), std::string::npos);
}

TEST(FakeClaudeTest, EchoesKeysSentWithTmux) {
  PrivateTmux tmux;
  TempDir dir;
  // The command is a shell line: variable assignments, then the quoted program path.
  std::string command = "QUORLANE_FAKE_CLAUDE_LOG=" + ShellQuote(dir.file("log")) +
                        " QUORLANE_FAKE_CLAUDE_SCREEN='Do you trust the files in this folder?' " +
                        ShellQuote(FakeClaudePath());
  ASSERT_TRUE(tmux.NewSession("c", command));
  std::string screen;
  // The chosen screen text shows the program is up before any key is sent.
  ASSERT_TRUE(tmux.WaitForText("c", "trust the files", 10s, &screen)) << screen;

  struct Step {
    std::vector<std::string> keys;  // send-keys arguments
    std::string expect;
  };
  const std::vector<Step> steps = {
      {{"-l", "--", "hello world"}, "KEY:64"},
      {{"Enter"}, "LINE:hello world"},
      {{"Up"}, "KEY:41"},
      {{"C-c"}, "KEY:03"},
      {{"2"}, "KEY:32"},
  };
  // Each step waits for its marker on screen before the next is sent, so key events reach the log
  // in step order.
  for (const auto& step : steps) {
    std::vector<std::string> args = {"send-keys", "-t", "c"};
    args.insert(args.end(), step.keys.begin(), step.keys.end());
    ASSERT_TRUE(tmux.Tmux(args).ok());
    EXPECT_TRUE(tmux.WaitForText("c", step.expect, 10s, &screen)) << step.expect << "\n" << screen;
  }
  // An arrow key arrives as its escape sequence, byte by byte.
  auto lines = logLines(dir.file("log"));
  std::string hex;
  for (const auto& line : lines) {
    // The hex codes of every key event are joined with spaces, so the expected byte run can be
    // found even when it spans several events.
    if (line["event"] == "key") hex += line["hex"].get<std::string>() + " ";
  }
  EXPECT_NE(hex.find("0d 1b 5b 41 03 32"), std::string::npos) << hex;
}

TEST(FakeClaudeTest, ExitsOnChosenKeyWithChosenStatus) {
  PrivateTmux tmux;
  // After the program exits, the shell prints its status and then sleeps so the pane stays open to
  // be read.
  std::string command = "QUORLANE_FAKE_CLAUDE_EXIT_KEY=04 QUORLANE_FAKE_CLAUDE_EXIT_STATUS=7 " +
                        ShellQuote(FakeClaudePath()) + "; echo exited-with=$?; sleep 30";
  ASSERT_TRUE(tmux.NewSession("c", command));
  ASSERT_TRUE(tmux.WaitForText("c", "Claude Code stand-in"));
  tmux.Tmux({"send-keys", "-t", "c", "x"});
  ASSERT_TRUE(tmux.WaitForText("c", "KEY:78"));
  // A key other than the chosen one is echoed but leaves the program running.
  EXPECT_EQ(tmux.Capture("c").find("exited-with"), std::string::npos);
  tmux.Tmux({"send-keys", "-t", "c", "C-d"});
  std::string screen;
  EXPECT_TRUE(tmux.WaitForText("c", "exited-with=7", 10s, &screen)) << screen;
}

}  // namespace
}  // namespace quorlane::testing
