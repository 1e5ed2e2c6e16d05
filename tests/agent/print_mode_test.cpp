// The real Claude Code in print mode (`claude -p`) with the built plug-in, in the work tree
// of a broadcast: what its hooks report to the service, what they tell the model, and what
// they refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent_fixture.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;

using PrintModeTest = AgentTest;

Json bash(const std::string& command) {
  return Json{{"name", "Bash"}, {"input", Json{{"command", command}}}};
}

// The position of the first record of the subtype at or after `from`; npos when none.
std::size_t find(const std::vector<std::string>& subtypes, const std::string& subtype,
                 std::size_t from = 0) {
  auto it = std::find(subtypes.begin() + std::min(from, subtypes.size()), subtypes.end(), subtype);
  return it == subtypes.end() ? std::string::npos : it - subtypes.begin();
}

TEST_F(PrintModeTest, HooksReportTheTurnAndTellTheModelItIsBroadcast) {
  const std::string id = registerBroadcast();
  model.Reply({{"lastUser", "list the files"}, {"tool", "Bash"}},
              {{"text", "Listing them."}, {"tool", bash("ls -a && echo listed-files")}});
  model.Reply({{"lastUser", "listed-files"}}, {{"text", "There is a README."}});

  auto r = claudePrint("list the files");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << model.Log();
  EXPECT_NE(r.out.find("There is a README."), std::string::npos) << r.out;

  // Claude Code waits for its hooks, so everything is posted by the time it has ended.
  const auto kinds = subtypes();
  const std::size_t start = find(kinds, "session_start");
  const std::size_t prompt = find(kinds, "prompt", start);
  const std::size_t tool = find(kinds, "tool_use", prompt);
  const std::size_t tool_end = find(kinds, "tool_use_end", tool);
  const std::size_t response = find(kinds, "assistant_response", tool_end);
  ASSERT_NE(response, std::string::npos) << Join(kinds, " ");
  const auto records = metadata();
  for (const auto& record : records) EXPECT_EQ(record["sessionId"], id);
  EXPECT_EQ(records[prompt]["prompt"], "list the files");
  EXPECT_EQ(records[tool]["toolName"], "Bash");
  EXPECT_EQ(records[tool]["toolInput"]["command"], "ls -a && echo listed-files");
  EXPECT_EQ(records[tool]["toolUseId"], records[tool_end]["toolUseId"]);
  EXPECT_NE(records[tool_end]["toolResponse"].dump().find("listed-files"), std::string::npos);
  EXPECT_EQ(records[response]["text"], "There is a README.");

  // The session hook's notice is in the model's context from the first request on.
  const std::string notice =
      "This session is being broadcasted online at http://" + service.host() + "/live/" + id;
  EXPECT_FALSE(model.RequestsWith(notice).empty()) << notice;
  EXPECT_FALSE(model.RequestsWith("list the files").empty());
}

TEST_F(PrintModeTest, GuardBlocksABroadKillAndTellsTheModelWhy) {
  // No broadcast: the guard protects the agent's session wherever it runs.
  model.Reply({{"lastUser", "stop the dev servers"}, {"tool", "Bash"}},
              {{"tool", bash("touch guard-ran && pkill -f quorlane-no-such-server")}});
  model.Reply({{"lastUser", "is a broad process kill"}}, {{"text", "I will stop them by pid."}});

  auto r = claudePrint("stop the dev servers");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << model.Log();
  EXPECT_FALSE(fs::exists(work + "/guard-ran")) << "the blocked command ran";
  EXPECT_FALSE(
      model.RequestsWith("Blocked: `pkill (by name or -f pattern)` is a broad process kill")
          .empty())
      << model.Log();
  EXPECT_NE(r.out.find("I will stop them by pid."), std::string::npos) << r.out;
}

TEST_F(PrintModeTest, UncommittedWorkRefusesTheStopUntilTheAgentCommits) {
  registerBroadcast();
  ASSERT_TRUE(WriteFileAtomic(work + "/notes.txt", "to do\n", 0644));
  // The first answer ends the turn with work left; the refusal makes the agent commit.
  model.Reply({{"lastUser", "You have uncommitted changes"}, {"tool", "Bash"}},
              {{"tool", bash("git add -A && git commit -qm 'docs: notes'")}});
  model.Default({{"text", "Finished."}});

  auto r = claudePrint("write the notes", {"ORVANTA_AUTO_GIT=1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << model.Log();
  const auto refused = model.RequestsWith(
      "You have uncommitted changes — commit them before finishing the session.\n\n"
      "Commit message guidance: Use semantic commits: feat(scope): description\n\n"
      "Uncommitted files:\n?? notes.txt");
  EXPECT_FALSE(refused.empty()) << model.Log();
  EXPECT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_NE(git({"log", "--format=%s"}).find("docs: notes"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::agent
