// An unattended job with the real Claude Code: the orchestrator in job mode in a tmux session
// no terminal is attached to, and nothing of Claude Code's first screens accepted beforehand.
// The broadcast gets past the workspace-trust prompt and the bypass warning, runs its prompt,
// and reports the agent's death once, keeping its last screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_fixture.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/claude_code.hpp"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the model stand-in was asked, for a failure message: each request's rule and the
// start of its last user message.
std::string requestsOf(const testing::ModelProcess& model) {
  std::string out;
  for (const auto& r : model.Requests()) {
    out +=
        std::to_string(r.value("rule", -1)) + ": " + JsonStr(r, "lastUser").substr(0, 300) + "\n";
  }
  return out;
}

TEST_F(BroadcastTest, JobGetsPastTheFirstScreensRunsItsPromptAndItsAgentsDeathIsReportedOnce) {
  // Onboarding done and the key approved (else Claude Code would call its vendor); the work
  // tree is not trusted and the bypass warning not accepted.
  const std::string key = testing::kClaudeApiKey;
  ASSERT_TRUE(WriteFileAtomic(
      home.file(".claude.json"),
      DumpJson(Json{{"hasCompletedOnboarding", true},
                    {"customApiKeyResponses",
                     {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}}}),
      0600));
  fs::remove(home.file(".claude/settings.json"));

  // The job's prompt: a shell step, then the summary and a wait that the agent's exit ends
  // (an agent that stops by itself would meet the job's stop gate instead).
  const std::string prompt = home.file("prompt.txt");
  std::ofstream(prompt) << "Run the quorlane job check.";
  model.Reply({{"lastUser", "Run the quorlane job check"}},
              {{"tool",
                {{"name", "Bash"},
                 {"input", {{"command", "echo job-step-$((6*7))"}, {"description", "Job step"}}}}}},
              -1);
  const std::string wait = "until [ -e " + ShellQuote(home.file("never")) + " ]; do sleep 1; done";
  model.Reply({{"lastUser", "job-step-42"}, {"tool", "Bash"}},
              {{"content",
                {{{"type", "text"}, {"text", "The job is finished."}},
                 {{"type", "tool_use"},
                  {"name", "Bash"},
                  {"input", {{"command", wait}, {"description", "Wait for the go-ahead"}}}}}}},
              -1);
  model.Default({{"text", "ok"}});

  auto requests = [&] { return requestsOf(model); };
  startOrchestrator("", {"ORVANTA_JOB_MODE=1", "QUORLANE_INITIAL_PROMPT_FILE=" + prompt}, true);
  const std::string id = goLive()["sessionId"];
  const std::string pane = "quorlane-" + id + ":main";

  // The prompt ran its steps: the model saw the shell step's output and gave its last reply,
  // and Claude Code is at work on the wait.
  std::string screen;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        screen = tmux.Capture(pane);
        return !model.RequestsWith("job-step-42").empty() &&
               screen.find("esc to interrupt") != std::string::npos;
      },
      180s))
      << screen << errors() << requests();
  const std::string log = errors();
  EXPECT_NE(log.find("auto-answered workspace trust prompt with \"Yes, I trust this folder\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("auto-answered bypass-permissions warning with \"Yes, I accept\""),
            std::string::npos)
      << log;

  // The agent exits; asked about the command still running, it stops it.
  tmux.Tmux({"send-keys", "-t", pane, "-l", "/exit"});
  tmux.Tmux({"send-keys", "-t", pane, "Enter"});
  const std::string died = "[pane-died] sessionId=" + id + " paneId=main reason=pane_dead=1";
  bool confirmed = false;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        if (!confirmed && tmux.Capture(pane).find("Exit and stop tasks") != std::string::npos) {
          confirmed = tmux.Tmux({"send-keys", "-t", pane, "Enter"}).ok();
        }
        return errors().find(died) != std::string::npos;
      },
      60s))
      << errors() << tmux.Capture(pane);

  // Two more steps of the watcher: still one report, and viewers keep the last screen, where
  // Claude Code said how it ended.
  const std::size_t snapshots = service.Requests("/_relay/snapshot").size();
  const Json later = service.WaitForRequests("/_relay/snapshot", snapshots + 2, 30s);
  EXPECT_EQ(count(errors(), "[pane-died]"), 1u) << errors();
  EXPECT_EQ(count(errors(), "[pane-lost]"), 0u) << errors();
  ASSERT_GE(later.size(), snapshots + 2);
  const Json last = Json::parse(later.back()["body"].get<std::string>());
  EXPECT_NE(JsonStr(last, "snapshot").find("Resume this session with"), std::string::npos)
      << JsonStr(last, "snapshot");
  EXPECT_EQ(Trim(tmux.Tmux({"display-message", "-p", "-t", pane, "#{pane_dead}"}).out), "1");
}

}  // namespace
}  // namespace quorlane::agent
