/*
 * Tests for the command builders, which turn environment settings and a session id into one shell
 * command line for a fresh or a resumed session. Some cases compare the text exactly. Others run
 * it through sh with a fake executable that prints each argument, proving the quoting survives the
 * shell. Environment pins every variable the builders read, so no case inherits another's
 * settings. Further tests cover reading the appended system prompt, picking the work directory
 * from QUORLANE_ALLOWED_DIRECTORIES or a git checkout, and ClaudeUpdater, which the tests expect
 * to run an update or install once per instance and within a time limit.
 */
#include "workspace/claude_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::workspace {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kUUID = "0b6c2a4e-1f1e-4c7a-9d3b-2f0e8e7a6b5c";

// Every variable the builders read, so a case starts from a clean environment.
const char* const kVariables[] = {"QUORLANE_EXTRA_PLUGINS",
                                  "QUORLANE_CLAUDE_MODEL",
                                  "QUORLANE_CLAUDE_MODEL_TIER",
                                  "QUORLANE_CLAUDE_EFFORT",
                                  "QUORLANE_APPEND_SYSTEM_PROMPT_FILE",
                                  "QUORLANE_APPEND_SYSTEM_PROMPT",
                                  "QUORLANE_INITIAL_PROMPT_FILE",
                                  "CLAUDE_VERSION",
                                  "CLAUDE_AUTO_UPDATE_DISABLED"};

// Sets the given variables and clears the others for the life of the object.
class Environment {
 public:
  // Names absent from values are still wrapped, with an empty value, so a variable set by the
  // caller's environment cannot reach the builders.
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      auto it = values.find(name);
      m_envs.push_back(std::make_unique<ScopedEnv>(name, it == values.end() ? "" : it->second));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> m_envs;
};

void WriteExecutable(const std::string& path, const std::string& script) {
  // The temporary ofstream flushes and closes at the end of this statement, so the script is
  // complete on disk before chmod makes it executable.
  std::ofstream(path) << script;
  ::chmod(path.c_str(), 0755);
}

// A full expected command is the base followed by fresh or resume.
struct CommandCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string sessionID;
  std::string fresh;   // the options after "/usr/bin/claude --dangerously-skip-permissions"
  std::string resume;  // the same for the resuming command
};

TEST(ClaudeCommandTest, BuildsFreshAndResumingCommands) {
  const std::string base = "/usr/bin/claude --dangerously-skip-permissions";
  const std::string uuid = kUUID;
  // Tier and effort are trimmed, lower-cased and written bare; a value outside the known set drops
  // the flag. Model, prompt text and plug-in paths with blanks are single-quoted. Each apostrophe
  // becomes '"'"', which ends the quote, adds a double-quoted apostrophe and reopens. When no
  // usable id is given, the fresh command adds nothing and the resume command falls back to
  // --continue.
  const std::vector<CommandCase> cases = {
      {"nothing set", {}, uuid, " --session-id " + uuid, " --resume " + uuid},
      {"upper-case uuid",
       {},
       "0B6C2A4E-1F1E-4C7A-9D3B-2F0E8E7A6B5C",
       " --session-id 0B6C2A4E-1F1E-4C7A-9D3B-2F0E8E7A6B5C",
       " --resume 0B6C2A4E-1F1E-4C7A-9D3B-2F0E8E7A6B5C"},
      {"not a version-4 uuid", {}, "0b6c2a4e-1f1e-1c7a-9d3b-2f0e8e7a6b5c", "", " --continue"},
      {"no id", {}, "", "", " --continue"},
      {"explicit model is quoted",
       {{"QUORLANE_CLAUDE_MODEL", " it's-x "}},
       "",
       " --model 'it'\"'\"'s-x'",
       " --model 'it'\"'\"'s-x' --continue"},
      {"tier with blanks and capitals",
       {{"QUORLANE_CLAUDE_MODEL_TIER", " Opus "}},
       "",
       " --model opus",
       " --model opus --continue"},
      {"unknown tier", {{"QUORLANE_CLAUDE_MODEL_TIER", "gpt"}}, "", "", " --continue"},
      {"model wins over tier",
       {{"QUORLANE_CLAUDE_MODEL", "claude-x"}, {"QUORLANE_CLAUDE_MODEL_TIER", "haiku"}},
       "",
       " --model 'claude-x'",
       " --model 'claude-x' --continue"},
      {"effort",
       {{"QUORLANE_CLAUDE_EFFORT", "XHigh"}},
       "",
       " --effort xhigh",
       " --effort xhigh --continue"},
      {"unknown effort", {{"QUORLANE_CLAUDE_EFFORT", "extreme"}}, "", "", " --continue"},
      {"extra plug-ins skip blank entries",
       {{"QUORLANE_EXTRA_PLUGINS", "/a: :/b"}},
       "",
       " --plugin-dir /a --plugin-dir /b",
       " --plugin-dir /a --plugin-dir /b --continue"},
      {"plug-in directory with a blank is quoted",
       {{"QUORLANE_EXTRA_PLUGINS", "/my plugins/x"}},
       "",
       " --plugin-dir '/my plugins/x'",
       " --plugin-dir '/my plugins/x' --continue"},
      {"system prompt text",
       {{"QUORLANE_APPEND_SYSTEM_PROMPT", "be brief"}},
       "",
       " --append-system-prompt 'be brief'",
       " --append-system-prompt 'be brief' --continue"},
      {"system prompt file wins and is read by the shell",
       {{"QUORLANE_APPEND_SYSTEM_PROMPT_FILE", "/p/it's.md"},
        {"QUORLANE_APPEND_SYSTEM_PROMPT", "ignored"}},
       "",
       " --append-system-prompt \"$(cat '/p/it'\"'\"'s.md')\"",
       " --append-system-prompt \"$(cat '/p/it'\"'\"'s.md')\" --continue"},
      {"order of the options",
       {{"QUORLANE_EXTRA_PLUGINS", "/a"},
        {"QUORLANE_CLAUDE_MODEL_TIER", "sonnet"},
        {"QUORLANE_CLAUDE_EFFORT", "low"},
        {"QUORLANE_APPEND_SYSTEM_PROMPT", "x"}},
       uuid,
       " --plugin-dir /a --model sonnet --effort low --append-system-prompt 'x' --session-id " +
           uuid,
       " --plugin-dir /a --model sonnet --effort low --append-system-prompt 'x' --resume " + uuid},
  };
  // Environment is destroyed at the end of each iteration, so the next case starts again from only
  // its own variables.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env(c.env);
    EXPECT_EQ(buildClaudeCommand("/usr/bin/claude", c.sessionID), base + c.fresh);
    EXPECT_EQ(buildClaudeResumeCommand("/usr/bin/claude", c.sessionID), base + c.resume);
  }
}

TEST(ClaudeCommandTest, InitialPromptStandsBeforeSessionFlagAndAfterResumeFlag) {
  TempDir dir;
  const std::string prompt = dir.file("first prompt.txt");
  std::ofstream(prompt) << "hello";
  Environment env({{"QUORLANE_INITIAL_PROMPT_FILE", prompt}});
  // The prompt is passed as a command substitution, so the shell reads the file when the command
  // runs. The fresh command puts it before --session-id; the resume command puts it after the
  // --resume id.
  const std::string arg = " \"$(cat '" + prompt + "')\"";
  EXPECT_EQ(buildClaudeCommand("claude", kUUID),
            "claude --dangerously-skip-permissions" + arg + " --session-id " + kUUID);
  EXPECT_EQ(buildClaudeResumeCommand("claude", kUUID),
            "claude --dangerously-skip-permissions --resume " + std::string(kUUID) + arg);
}

TEST(ClaudeCommandTest, MissingOrEmptyPromptFileDropsTheArgumentAndSaysSo) {
  TempDir dir;
  const std::string empty = dir.file("empty.txt");
  // Creates a zero-length file, so the "exists=true" line tells an empty file apart from an absent
  // one.
  std::ofstream(empty).flush();
  struct Case {
    std::string file;
    std::string line;
  };
  const std::vector<Case> cases = {
      {empty, "[initial-prompt-missing] file=" + empty + " exists=true\n"},
      {dir.file("absent.txt"),
       "[initial-prompt-missing] file=" + dir.file("absent.txt") + " exists=false\n"},
  };
  for (const auto& c : cases) {
    Environment env({{"QUORLANE_INITIAL_PROMPT_FILE", c.file}});
    ::testing::internal::CaptureStderr();
    // Both cases must drop the argument and write the diagnostic line to stderr, which the capture
    // collects.
    const std::string arg = buildInitialPromptArg();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(arg, "");
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

// The command goes through sh: every value must arrive at claude as one intact argument.
TEST(ClaudeCommandTest, ShellPassesValuesIntact) {
  TempDir dir;
  const std::string fake = dir.file("my claude");
  // Each argument is printed on its own line between angle brackets, so a split or merged argument
  // shows up in the output.
  WriteExecutable(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  const std::string systemFile = dir.file("it's system.md");
  // The expected output keeps $HOME and the backticks literal, so the system prompt's text is not
  // expanded a second time.
  std::ofstream(systemFile) << "Be $HOME `id` careful";
  const std::string promptFile = dir.file("prompt; rm -rf x.txt");
  std::ofstream(promptFile) << "Fix the \"bug\"\nnow";
  Environment env({{"QUORLANE_CLAUDE_MODEL", "m'; echo pwned"},
                   {"QUORLANE_EXTRA_PLUGINS", dir.path() + "/a b"},
                   {"QUORLANE_APPEND_SYSTEM_PROMPT_FILE", systemFile},
                   {"QUORLANE_INITIAL_PROMPT_FILE", promptFile}});
  RunOptions options;
  options.argv = {"sh", "-c", buildClaudeCommand(fake, kUUID)};
  auto result = quorlane::Run(options);
  ASSERT_TRUE(result && result->ok()) << (result ? result->err : result.error().message);
  // Expected order: plug-in directory, model, appended system prompt, initial prompt, then
  // --session-id. The prompt's newline stays inside a single argument.
  EXPECT_EQ(result->out, "<--dangerously-skip-permissions>\n<--plugin-dir>\n<" + dir.path() +
                             "/a b>\n<--model>\n<m'; echo pwned>\n<--append-system-prompt>\n"
                             "<Be $HOME `id` careful>\n<Fix the \"bug\"\nnow>\n<--session-id>\n<" +
                             kUUID + ">\n");
}

TEST(ClaudeCommandTest, ReadsAppendedSystemPromptAsText) {
  TempDir dir;
  const std::string file = dir.file("system.md");
  std::ofstream(file) << "\n  from file \n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"QUORLANE_APPEND_SYSTEM_PROMPT_FILE", file}, {"QUORLANE_APPEND_SYSTEM_PROMPT", "text"}},
       "from file"},
      {{{"QUORLANE_APPEND_SYSTEM_PROMPT_FILE", dir.file("none")},
        {"QUORLANE_APPEND_SYSTEM_PROMPT", " text "}},
       "text"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Environment env(c.env);
    EXPECT_EQ(readAppendSystemPrompt(), c.want);
  }
}

// Runs body in dir and comes back.
template <typename Body>
void InDirectory(const std::string& dir, Body body) {
  char old[4096];
  // Remembers the current directory so it can be restored after body.
  ASSERT_NE(::getcwd(old, sizeof(old)), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(::chdir(old), 0);
}

TEST(ClaudeCommandTest, ResolvesWorkDirectory) {
  TempDir dir;
  {
    // The allowed directories decide without running git.
    ScopedEnv allowed("QUORLANE_ALLOWED_DIRECTORIES", " /w/x :/w/y");
    // PATH points at an empty directory, so git cannot be found. The answer must come from the
    // first allowed entry, trimmed of its blanks.
    ScopedEnv path("PATH", dir.path());
    EXPECT_EQ(resolveWorkDir(), "/w/x");
    EXPECT_EQ(withWorkDir("claude"), "cd /w/x && claude");
  }
  // With no allowed directories, resolution falls back to asking git.
  ScopedEnv allowed("QUORLANE_ALLOWED_DIRECTORIES", "");
  const std::string repo = dir.file("repo with blank");
  ASSERT_TRUE(MakeDirs(repo + "/src", 0755));
  RunOptions gitInit;
  gitInit.argv = {"git", "init", "-q", repo};
  auto init = quorlane::Run(gitInit);
  ASSERT_TRUE(init && init->ok());
  // From a subdirectory of the repository, the top level is returned in resolved form, hence the
  // comparison with realpath. The name holds a blank, so withWorkDir quotes it.
  InDirectory(repo + "/src", [&] {
    const std::string top = resolveWorkDir();
    char real[4096];
    ASSERT_NE(::realpath(repo.c_str(), real), nullptr);
    EXPECT_EQ(top, real);
    EXPECT_EQ(withWorkDir("claude"), "cd " + ShellQuote(real) + " && claude");
  });
  // Outside any repository the result is empty, and withWorkDir leaves the command unchanged.
  InDirectory(dir.path(), [&] {
    EXPECT_EQ(resolveWorkDir(), "");
    EXPECT_EQ(withWorkDir("claude"), "claude");
  });
}

// Settings written as in an env file, "~/..." unexpanded: the shell cannot expand them
// once quoted, so the command must carry the home directory itself.
TEST(ClaudeCommandTest, LeadingTildeMeansTheHomeDirectory) {
  TempDir home;
  ASSERT_TRUE(MakeDirs(home.file("work dir"), 0755));
  const std::string fake = home.file("claude");
  WriteExecutable(fake, "#!/bin/sh\npwd; for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n");
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv allowed("QUORLANE_ALLOWED_DIRECTORIES", "~/work dir:~/other");
  Environment env(std::map<std::string, std::string>{
      {"QUORLANE_EXTRA_PLUGINS", "~/plugins: ~ :/abs/~/x:~user/p"}});
  RunOptions options;
  options.argv = {"sh", "-c", withWorkDir(buildClaudeCommand(fake, kUUID))};
  auto result = quorlane::Run(options);
  ASSERT_TRUE(result && result->ok()) << (result ? result->err : result.error().message);
  EXPECT_EQ(result->out, home.file("work dir") +
                             "\n<--dangerously-skip-permissions>\n<--plugin-dir>\n<" +
                             home.file("plugins") + ">\n<--plugin-dir>\n<" + home.path() +
                             ">\n<--plugin-dir>\n</abs/~/x>\n<--plugin-dir>\n<~user/p>\n"
                             "<--session-id>\n<" +
                             kUUID + ">\n");
}

class ClaudeUpdaterTest : public ::testing::Test {
 protected:
  // A claude that appends its arguments to a log, then sleeps or fails as asked.
  std::string FakeClaude(const std::string& extra = "") {
    const std::string path = m_dir.file("claude");
    // "$*" puts each call on one log line, such as "update" or "install 2.1.0".
    WriteExecutable(path, "#!/bin/sh\necho \"$*\" >> '" + m_log + "'\n" + extra);
    return path;
  }
  std::string Log() {
    auto text = ReadFile(m_log);
    return text ? *text : "";
  }
  TempDir m_dir;
  // Declared after m_dir, so m_dir is constructed first and m_dir.file is usable here.
  std::string m_log = m_dir.file("calls.log");
};

TEST_F(ClaudeUpdaterTest, ChoosesUpdateOrPinBySettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string calls;
  };
  // By default an update runs. "TRUE " and "yes" disable it, but "2" does not count as true. A
  // trimmed CLAUDE_VERSION installs that version even when updates are disabled.
  const std::vector<Case> cases = {
      {{}, "update\n"},
      {{{"CLAUDE_AUTO_UPDATE_DISABLED", "TRUE "}}, ""},
      {{{"CLAUDE_AUTO_UPDATE_DISABLED", "yes"}}, ""},
      {{{"CLAUDE_AUTO_UPDATE_DISABLED", "2"}}, "update\n"},
      {{{"CLAUDE_VERSION", " 2.1.0 "}, {"CLAUDE_AUTO_UPDATE_DISABLED", "1"}}, "install 2.1.0\n"},
  };
  const std::string claude = FakeClaude();
  for (const auto& c : cases) {
    ::unlink(m_log.c_str());
    Environment env(c.env);
    ClaudeUpdater updater;
    updater.Ensure(claude);
    EXPECT_EQ(Log(), c.calls);
  }
}

TEST_F(ClaudeUpdaterTest, RunsOncePerUpdaterEvenWhenCalledTogether) {
  Environment env({});
  const std::string claude = FakeClaude("sleep 0.2\n");
  ClaudeUpdater updater;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { updater.Ensure(claude); });
  // Clearing the vector joins every jthread, so all four Ensure calls have returned before the log
  // is read.
  callers.clear();
  EXPECT_EQ(Log(), "update\n") << "every caller returns after the one run";
  updater.Ensure(claude);
  EXPECT_EQ(Log(), "update\n");
}

TEST_F(ClaudeUpdaterTest, FailureAndHangAreNotFatal) {
  Environment env({});
  {
    ClaudeUpdater updater;
    // The fake exits with status 3 after logging one update; Ensure must still return normally.
    updater.Ensure(FakeClaude("exit 3\n"));
    EXPECT_EQ(Log(), "update\n");
  }
  // The 200 ms limit must cut short the 30 s sleep; the 5 s bound only leaves slack for a slow
  // machine.
  ClaudeUpdater updater(200ms);
  const auto start = std::chrono::steady_clock::now();
  updater.Ensure(FakeClaude("sleep 30\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the time limit kills a hung update";
}

}  // namespace
}  // namespace quorlane::workspace
