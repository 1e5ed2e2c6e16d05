// `quorlane sync` run as the real executable against the local service, with a stored
// login and Claude Code transcripts in a temporary home.

#include "app/sync_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/subprocess.hpp"
#include "support/stand_ins.hpp"
#include "support/stored_login.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::app {
namespace {

// Each case is parsed on its own: a second positional path replaces the first ("a.jsonl" then
// "b.jsonl" gives "b.jsonl"), "-x" leaves every field as it was, and --all can be combined with
// --session-id.
TEST(SyncCommandTest, Arguments) {
  struct Case {
    std::vector<std::string> args;
    std::string session, path;
    bool all;
  };
  const std::vector<Case> cases = {
      {{"--session-id", "ab12cd34", "a.jsonl", "b.jsonl"}, "ab12cd34", "b.jsonl", false},
      {{"--all", "-x", "--session-id", "s1"}, "s1", "", true},
      {{"t.jsonl", "--session-id"}, "", "t.jsonl", false},  // the id needs a value
  };
  for (const auto& c : cases) {
    // Labels every failure inside the loop with the printed argument list, so a failing case can
    // be told apart from the others.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const SyncArgs parsed = ParseSyncArgs(c.args);
    EXPECT_EQ(parsed.sessionId, c.session);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.all, c.all);
  }
}

class SyncE2ETest : public ::testing::Test {
 protected:
  // The login is saved while QUORLANE_HOME points at the temporary home, so it lands in that
  // home's state directory.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(m_project, 0755));
    testing::ScopedEnv home("QUORLANE_HOME", m_home.path());
    ASSERT_TRUE(testing::SaveTestLogin("access-token-1"));
    // The transcript directory name is the project path with every '/' turned into '-'. For
    // example "/tmp/h/work/proj" becomes "-tmp-h-work-proj" under .claude/projects, which is where
    // the sync scan looks.
    std::string name = m_project;
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    m_transcripts = m_home.path() + "/.claude/projects/" + name;
    ASSERT_TRUE(MakeDirs(m_transcripts, 0755));
  }

  // A transcript of count user/assistant records, with blank lines between.
  std::string writeTranscript(const std::string& id, int count, const std::string& prompt) {
    const std::string path = m_transcripts + "/" + id + ".jsonl";
    std::ofstream file(path);
    // The prompt is written between quotes without escaping, so it must not contain a quote or a
    // backslash.
    file << R"({"type":"user","message":")" << prompt << "\"}\n";
    // Writes count - 1 assistant records ending in "\r\n". After every 50th record it adds a
    // whitespace-only line and an empty line, which are not expected to count: 450 records still
    // report "Total lines: 450".
    for (int i = 1; i < count; ++i) {
      file << R"({"type":"assistant","n":)" << i << "}\r\n";
      if (i % 50 == 0) file << "   \n\n";
    }
    return path;
  }

  RunResult sync(const std::vector<std::string>& args) {
    RunOptions o;
    o.argv = {std::getenv("QUORLANE_BIN"), "sync"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"HOME=" + m_home.path(), "QUORLANE_HOME=" + m_home.path(),
                                     "ORVANTA_SERVER=" + m_service.host(),
                                     "PATH=" + std::string(std::getenv("PATH"))};
    o.cwd = m_project;
    o.timeout = std::chrono::seconds(30);
    auto r = quorlane::Run(o);
    // A process that could not be started is recorded as a test failure. An empty RunResult is
    // returned so that the caller's checks fail instead of reading an error value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : RunResult{};
  }

  testing::TempDir m_home;
  // Built from m_home, so m_home must stay declared above this member; members are initialised in
  // declaration order.
  std::string m_project = m_home.path() + "/work/proj";
  std::string m_transcripts;
  testing::ServiceProcess m_service;
};

// 450 records are sent as 200-line chunks: 1-200, 201-400 and the remainder 401-450, which makes
// three POSTs. The counts per type are 449 assistant and 1 user.
TEST_F(SyncE2ETest, FileIsSentInChunksOf200WithTotals) {
  const std::string path = writeTranscript("11111111-aaaa", 450, "hello");
  // A path given together with --all syncs only that file, under the given session id.
  auto r = sync({"--session-id", "ab12cd34", path, "--all"});  // the path wins over --all
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  Total lines: 450\n"
            "  Chunk 1-200/450 sent\n"
            "  Chunk 201-400/450 sent\n"
            "  Chunk 401-450/450 sent\n"
            "  Sync complete. Records written:\n"
            "    assistant: 449\n"
            "    user: 1\n");
  Json requests = m_service.Requests("/api/lives/sync");
  ASSERT_EQ(requests.size(), 3u);
  const Json first = Json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["sessionId"], "ab12cd34");
  ASSERT_EQ(first["lines"].size(), 200u);
  // lines[1] is the first assistant record: its "\r\n" ending is stripped and it arrives as a JSON
  // string rather than a parsed object.
  EXPECT_EQ(first["lines"][1], R"({"type":"assistant","n":1})");  // no "\r", sent as text
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer access-token-1");
}

// Real transcripts hold lines of many megabytes (pasted images, large tool results): each is
// sent whole, byte for byte, among the others.
TEST_F(SyncE2ETest, LinesOverOneMebibyteAreSentWhole) {
  // The line holds 3 << 20 = 3,145,728 'A' characters plus '<', '&', '>' and a non-ASCII letter,
  // so any size limit or re-escaping would show up as a mismatch.
  const std::string big =
      R"({"type":"user","image":")" + std::string(3 << 20, 'A') + R"(","note":"<&> é"})";
  const std::string path = m_transcripts + "/big.jsonl";
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 205; ++i) {
    // i % 100 == 7 selects i = 7 and i = 107, giving 2 user lines and 203 assistant lines out of
    // 205.
    const std::string line =
        i % 100 == 7 ? big : R"({"type":"assistant","n":)" + std::to_string(i) + "}";
    want.push_back(line);
    // Line endings alternate between "\r\n" and "\n", so both forms are read in the same file.
    text += line + (i % 2 == 0 ? "\r\n" : "\n");
  }
  // The last line ends in "\r" without its "\n".
  ASSERT_TRUE(WriteFileAtomic(path, text.substr(0, text.size() - 1), 0644));
  auto r = sync({"--session-id", "s1", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 205 lines make two chunks, 1-200 and 201-205, which is why exactly two requests are expected.
  EXPECT_NE(r.out.find("  Chunk 201-205/205 sent\n  Sync complete. Records written:\n"
                       "    assistant: 203\n    user: 2\n"),
            std::string::npos)
      << r.out;
  Json requests = m_service.Requests("/api/lives/sync");
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> sent;
  for (const auto& request : requests) {
    const Json body = Json::parse(request["body"].get<std::string>());
    for (const auto& line : body["lines"]) {
      sent.push_back(line.get<std::string>());
    }
  }
  ASSERT_EQ(sent.size(), want.size());
  // EXPECT_TRUE on == reports only the line index on failure, instead of printing multi-megabyte
  // values.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sent[i] == want[i]) << "line " << i;
}

// Without a path or --all, the newest transcript is chosen. It is shown by the first eight
// characters of its file name ("33333333-newer" becomes "33333333") and by its first prompt.
TEST_F(SyncE2ETest, MostRecentConversationAndAll) {
  writeTranscript("22222222-older", 3, "first task");
  // A newer conversation: the scan orders by modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeTranscript("33333333-newer", 5, "second task");
  auto latest = sync({"--session-id", "s1"});
  EXPECT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_TRUE(
      latest.out.starts_with("Syncing most recent session: 33333333\n"
                             "  First prompt: second task\n"))
      << latest.out;
  EXPECT_NE(latest.out.find("  Chunk 1-5/5 sent\n"), std::string::npos) << latest.out;

  // With --all, every transcript is synced, newest first, each numbered as [i/n].
  auto all = sync({"--all", "--session-id", "s1"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(
      all.out.find("Found 2 sessions to sync.\n[1/2] Syncing session 33333333 (second task)\n"),
      std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("[2/2] Syncing session 22222222 (first task)\n"), std::string::npos)
      << all.out;
}

// A file holding only blank and whitespace lines is treated as empty and exits with 0.
TEST_F(SyncE2ETest, FailuresAndEmptyInput) {
  const std::string blank = m_transcripts + "/blank.jsonl";
  ASSERT_TRUE(WriteFileAtomic(blank, "\n   \n\t\n", 0644));
  auto empty = sync({"--session-id", "s1", blank});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "  File is empty, nothing to sync.\n");

  // Without --session-id the usage text goes to stderr and the exit status is 1.
  auto usage = sync({"x.jsonl"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err,
            "Error: --session-id is required\n"
            "Usage: quorlane sync --session-id <id> [session.jsonl]\n"
            "       quorlane sync --session-id <id> --all\n");

  // blank.jsonl is still in the transcript directory, yet the scan reports no sessions, so a
  // transcript without records is not offered. This message goes to stdout with status 1.
  auto none = sync({"--session-id", "s1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(
      none.out,
      "No Claude sessions found for the current project.\nProvide a file path or use --all.\n");

  const std::string path = writeTranscript("44444444", 3, "p");
  m_service.Script("reply", Json{{"method", "POST"},
                                 {"path", "/api/lives/sync"},
                                 {"status", 401},
                                 {"body", "token expired"}});
  auto rejected = sync({"--session-id", "s1", path});
  EXPECT_EQ(rejected.exit_code, 0);  // upload failures do not change the status
  EXPECT_EQ(rejected.err, "  Server error (status 401): token expired\n");

  // Deleting the stored login makes the command stop with status 1, before any upload, with a
  // parenthesised detail after the message.
  std::remove((m_home.path() + "/.quorlane/auth.json").c_str());
  auto logged_out = sync({"--session-id", "s1", path});
  EXPECT_EQ(logged_out.exit_code, 1);
  EXPECT_TRUE(logged_out.err.starts_with("Error: not logged in. Run 'quorlane login' first.\n  ("))
      << logged_out.err;
}

}  // namespace
}  // namespace quorlane::app
