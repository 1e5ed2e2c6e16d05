/*
 * Tests the session registry under a temporary QUORLANE_HOME: directory layout, the exact text and
 * mode of a session file, read-back, workspace lookup, pid liveness, cleaning, target resolution
 * messages and a rewrite racing a cleaner. ClaudeScanTest covers scanning a workspace's .jsonl
 * transcripts for first prompt, message count, order by modification time and line-length limits.
 * Each fixture owns its temp dir, so every test starts empty.
 */
#include "core/session_registry.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::core {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Declared after home so the directory exists before the variable points at it; reverse
  // destruction restores the variable before the directory is removed.
  testing::ScopedEnv env{"QUORLANE_HOME", home.path()};

  SessionFile make(const std::string& id, int pid, const std::string& workspace = "/w/app",
                   int64_t started = 100) {
    SessionFile f;
    f.SessionID = id;
    f.ServerHost = "localhost:3000";
    f.Workspace = workspace;
    f.Project = "app";
    f.StartedAt = started;
    f.PID = pid;
    return f;
  }
  void write(const SessionFile& f) { ASSERT_TRUE(WriteSessionFile(f)); }
  // Bypasses WriteSessionFile to plant malformed or foreign files in the sessions directory.
  void writeRaw(const std::string& name, const std::string& text) {
    ASSERT_TRUE(MakeDirs(SessionsDir(), 0755));
    std::ofstream(JoinPath(SessionsDir(), name)) << text;
  }
  // A process that exited: its pid is (almost surely) free.
  int deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }
};

TEST_F(RegistryTest, Directories) {
  EXPECT_EQ(QuorlaneDir(), home.path() + "/.quorlane");
  EXPECT_EQ(SessionsDir(), home.path() + "/.quorlane/sessions");
  EXPECT_EQ(TranscriptCursorDir("ab"), home.path() + "/.quorlane/transcripts/ab");
}

TEST_F(RegistryTest, FileFormatRoundTrip) {
  SessionFile f = make("ab12cd34", 42);
  f.Panes = {{"main", "uuid-1"}, {"pane2", ""}};
  write(f);
  // The expected text pins the format: two-space indentation, no trailing newline, and an empty
  // claudeSessionId kept rather than dropped.
  const std::string text = *ReadFile(SessionFilePath("ab12cd34"));
  EXPECT_EQ(text,
            "{\n  \"sessionId\": \"ab12cd34\",\n  \"serverHost\": \"localhost:3000\",\n"
            "  \"workspace\": \"/w/app\",\n  \"project\": \"app\",\n  \"startedAt\": 100,\n"
            "  \"pid\": 42,\n  \"panes\": [\n    {\n      \"paneId\": \"main\",\n"
            "      \"claudeSessionId\": \"uuid-1\"\n    },\n    {\n      \"paneId\": \"pane2\",\n"
            "      \"claudeSessionId\": \"\"\n    }\n  ]\n}");
  struct stat st {};
  ::stat(SessionFilePath("ab12cd34").c_str(), &st);
  // Session files must come out with permission bits 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = ReadSessionFile(SessionFilePath("ab12cd34"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  // Unknown keys are ignored; wrong types fail.
  writeRaw("x.json", R"({"sessionId":"x","extra":{"a":1},"pid":7})");
  EXPECT_EQ(ReadSessionFile(JoinPath(SessionsDir(), "x.json"))->PID, 7);
  writeRaw("y.json", R"({"sessionId":"y","pid":"7"})");
  EXPECT_FALSE(ReadSessionFile(JoinPath(SessionsDir(), "y.json")));
}

TEST_F(RegistryTest, WorkspaceLookup) {
  write(make("a", 1, "/w/app", 200));
  write(make("b", 1, "/w/app", 100));
  write(make("c", 1, "/w/application", 999));
  write(make("d", 1, "/w/app", 200));  // equal time: the first in name order stays
  // The newest StartedAt among matching files wins: a (200) beats b (100), and the tie with d goes
  // to a. A workspace matches the path itself or a path below it by whole components, so /w/app
  // never matches /w/application and /w/ap matches nothing.
  EXPECT_EQ(FindSessionByWorkspace("/w/app")->SessionID, "a");
  EXPECT_EQ(FindSessionByWorkspace("/w/app/src")->SessionID, "a");
  EXPECT_EQ(FindSessionByWorkspace("/w/application")->SessionID, "c");
  EXPECT_FALSE(FindSessionByWorkspace("/w/ap"));
  write(make("e", 1, "", 5000));  // an empty workspace matches every absolute path
  EXPECT_EQ(FindSessionByWorkspace("/anything")->SessionID, "e");
}

TEST_F(RegistryTest, LivenessThresholdsAndCleaning) {
  const int me = ::getpid();
  write(make("init", 1));
  write(make("live", me));
  write(make("dead", deadPid()));
  write(make("zero", 0));
  writeRaw("broken.json", "{not json");
  writeRaw("notes.txt", "kept");

  EXPECT_EQ(FindActiveSession()->SessionID, "init");  // pid 1 answers the null signal
  // The second lookup is stricter: of the same files it returns only the one whose pid is this
  // process.
  auto all = FindAllActiveSessions();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].SessionID, "live");

  // Cleaning must delete the init, dead, zero and unparsable files while keeping the live file and
  // the non-.json file.
  CleanStaleSessions();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(SessionsDir())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"live.json", "notes.txt"}));
}

TEST_F(RegistryTest, ResolveTargetSessionMessages) {
  // No files reports none found; one live session is picked automatically; two make the call fail,
  // listing the ids in name order.
  EXPECT_EQ(ResolveTargetSession("").error().message, "no active broadcast sessions found");
  write(make("a", ::getpid()));
  EXPECT_EQ(ResolveTargetSession("")->SessionID, "a");
  write(make("b", ::getpid()));
  EXPECT_EQ(ResolveTargetSession("").error().message,
            "multiple active sessions found (a, b). Use select_session to choose one");
  EXPECT_EQ(ResolveTargetSession("b")->SessionID, "b");
  // The requested id is quoted in the message with its inner quote escaped.
  EXPECT_EQ(ResolveTargetSession("nope\"x").error().message, R"(session "nope\"x" not found)");
  write(make("gone", deadPid()));
  EXPECT_EQ(ResolveTargetSession("gone").error().message, R"(session "gone" is no longer running)");
  // Ids that would reach outside the registry name no session.
  writeRaw("../outside.json", R"({"sessionId":"o","pid":1})");
  // The planted file lies beside the sessions directory, and an id with a path segment must come
  // out as not found instead of reaching it.
  EXPECT_EQ(ResolveTargetSession("../outside").error().message, R"(session "../outside" not found)");
  EXPECT_EQ(ResolveTargetSession("..").error().message, R"(session ".." not found)");
}

TEST_F(RegistryTest, ConcurrentRewritesNeverLookBroken) {
  // A writer rewrites its live file while another process cleans: the file must survive.
  write(make("live", ::getpid()));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Start times 0..299 change the content of each rewrite; results are ignored because only the
    // file's survival is checked.
    for (int i = 0; i < 300; ++i) (void)WriteSessionFile(make("live", ::getpid(), "/w/app", i));
    done = true;
  });
  while (!done) {
    // If any rewrite left the file missing or unparsable for a moment, the cleaner could delete it
    // or the exists check would fail.
    CleanStaleSessions();
    ASSERT_TRUE(fs::exists(SessionFilePath("live")));
  }
  writer.join();
}

class ClaudeScanTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Workspace /w/app is stored under the directory name -w-app, slashes turned into dashes.
  std::string dir() { return home.path() + "/.claude/projects/-w-app"; }
  void file(const std::string& name, const std::string& text, int mtime) {
    ASSERT_TRUE(MakeDirs(dir(), 0755));
    const std::string path = dir() + "/" + name;
    std::ofstream(path) << text;
    // mtime is an offset in seconds from now and sets the scan order.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(mtime));
  }
};

TEST_F(ClaudeScanTest, PromptsCountsAndOrder) {
  const std::string p50(50, 'p');
  file("old.jsonl", R"({"type":"user","message":{"role":"user"}})" "\n" R"({"type":"user","content":"second"})" "\n", -100);
  file("new.jsonl", "not json\n" R"({"type":"user","message":")" + p50 + "x\"}\n", 0);
  file("exact.jsonl", R"({"type":"user","message":")" + p50 + "\"}", -50);
  file("junk.jsonl", "nope\n{broken\n", 10);
  file("agent-x.jsonl", R"({"type":"user","message":"hidden"})" "\n", 20);
  file("notes.txt", R"({"type":"user","message":"hidden"})" "\n", 30);
  // Only .jsonl files not named agent-* that hold a readable record are listed, newest first, so
  // junk.jsonl drops out although it is the newest.
  auto sessions = ScanClaudeSessionsIn(home.path(), "/w/app");
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].SessionID, "new");
  // A 51-character prompt is cut to its first 50 characters plus "...", while exactly 50 stays
  // whole.
  EXPECT_EQ(sessions[0].FirstPrompt, p50 + "...");
  // The line that is not JSON is not counted.
  EXPECT_EQ(sessions[0].MessageCount, 1);
  EXPECT_EQ(sessions[1].SessionID, "exact");
  EXPECT_EQ(sessions[1].FirstPrompt, p50);
  EXPECT_EQ(sessions[2].SessionID, "old");
  EXPECT_EQ(sessions[2].FirstPrompt, "second");  // an object message leaves the prompt empty
  EXPECT_EQ(sessions[2].MessageCount, 2);
}

TEST_F(ClaudeScanTest, OverlongLineEndsTheFile) {
  file("big.jsonl",
       R"({"type":"user","message":"first"})" "\n" + std::string(300000, 'x') + "\n" +
           R"({"type":"assistant"})" "\n",
       0);
  auto sessions = ScanClaudeSessionsIn(home.path(), "/w/app");
  ASSERT_EQ(sessions.size(), 1u);
  // The 300000-byte line is longer than the reader accepts, so reading stops there and the
  // assistant record after it is never counted.
  EXPECT_EQ(sessions[0].MessageCount, 1);
  // A workspace without a project directory yields an empty list.
  EXPECT_TRUE(ScanClaudeSessionsIn(home.path(), "/missing").empty());
}

// Lines are found across the reader's blocks: long records, many short ones, a 262143-byte
// line that just fits and no line feed at the end.
TEST_F(ClaudeScanTest, LinesAcrossReadBlocks) {
  const std::string head = R"({"type":"user","message":"long )";
  // Head, padding, closing quote and brace make exactly 262143 bytes before the line feed.
  const std::string fits = head + std::string(262143 - head.size() - 2, 'y') + "\"}";
  std::string text = R"({"type":"assistant","pad":")" + std::string(100000, 'p') + "\"}\n";
  for (int i = 0; i < 5000; ++i)
    text += R"({"type":"assistant"})"
            "\n";
  text += fits + "\n" + R"({"type":"user","message":"later"})";
  file("blocks.jsonl", text, 0);
  auto sessions = ScanClaudeSessionsIn(home.path(), "/w/app");
  ASSERT_EQ(sessions.size(), 1u);
  // 1 padded record + 5000 short ones + the long user line + the unterminated last line = 5003.
  EXPECT_EQ(sessions[0].MessageCount, 5003);
  // The long line is the first user prompt: "long " plus 45 y's reaches 50 characters before the
  // ellipsis.
  EXPECT_EQ(sessions[0].FirstPrompt, std::string("long ") + std::string(45, 'y') + "...");
}

TEST_F(ClaudeScanTest, StoppedScanGivesUp) {
  file("a.jsonl",
       R"({"type":"user","message":"a"})"
       "\n",
       0);
  std::stop_source stop;
  stop.request_stop();
  // A token already stopped makes the scan return nothing, while the same scan without a token
  // finds the file.
  EXPECT_TRUE(ScanClaudeSessionsIn(home.path(), "/w/app", stop.get_token()).empty());
  EXPECT_EQ(ScanClaudeSessionsIn(home.path(), "/w/app").size(), 1u);
}

}  // namespace
}  // namespace quorlane::core
