// The incremental transcript reader and the extractors, on real files in a temp dir.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "core/session_registry.hpp"
#include "hooks/transcript.hpp"
#include "platform/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::hooks {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Appends raw bytes in binary mode, so nothing is translated, the way a transcript writer extends
// the file.
void appendFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

std::string cursorText(const std::string& session, const std::string& path) {
  return ReadFile(CursorFilePath(session, path)).value_or("<none>");
}

// Reduces records to their type strings so a case can compare the sequence that was kept.
std::vector<std::string> typesOf(const std::vector<Record>& records) {
  std::vector<std::string> types;
  for (const auto& r : records) types.push_back(JsonStr(r, "type"));
  return types;
}

// Each test gets a fresh temp dir as QUORLANE_HOME; path is the transcript file inside it.
class TranscriptTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{"QUORLANE_HOME", home.path()};
  std::string path = home.file("t.jsonl");
};

TEST_F(TranscriptTest, OnePassOverFileContents) {
  // Longer than the reader will parse: the cases below expect such a line to be passed over,
  // whether it is complete or unfinished.
  const std::string long_line = R"({"type":"user","pad":")" + std::string(300000, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string content;
    std::string preset_cursor;  // empty: no cursor file
    std::vector<std::string> want_types;
    long long want_cursor;  // -1: the file's size
  };
  // Kept types across these cases: user, assistant, tool_use, tool_result, thinking and result.
  // Dropped: summary, non-JSON lines, arrays, a numeric type, blank lines and records without a
  // type.
  const std::vector<Case> cases = {
      {"retained types only",
       "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n{\"type\":\"summary\"}\n",
       "",
       {"user", "assistant"},
       -1},
      {"every retained type and junk",
       "{\"type\":\"tool_use\"}\nnot json\n[1,2]\n{\"type\":3}\n\n{\"type\":\"tool_result\"}\n"
       "{\"type\":\"thinking\"}\n{\"type\":\"result\"}\n{\"no\":\"type\"}\n",
       "",
       {"tool_use", "tool_result", "thinking", "result"},
       -1},
      {"carriage returns count towards the cursor",
       "{\"type\":\"user\"}\r\n{\"type\":\"assistant\"}\r\n",
       "",
       {"user", "assistant"},
       -1},
      {"cursor resumes mid-file",
       "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n",
       "16",
       {"assistant"},
       -1},
      {"cursor past the end is written back", "{\"type\":\"user\"}\n", "999", {}, 999},
      {"cursor that is not a number starts over", "{\"type\":\"user\"}\n", "12abc", {"user"}, -1},
      {"over-long complete line is passed over",
       long_line + "\n{\"type\":\"assistant\"}\n",
       "",
       {"assistant"},
       -1},
      {"unfinished non-JSON last line stays",
       "{\"type\":\"user\"}\n{\"type\":\"assis",
       "",
       {"user"},
       16},
      {"unfinished last line that parses is consumed exactly",
       "{\"type\":\"user\"}\n{\"type\":\"assistant\"}",
       "",
       {"user", "assistant"},
       -1},
      {"unfinished over-long last line stays",
       "{\"type\":\"user\"}\n" + long_line,
       "",
       {"user"},
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file with no cursor directory, so nothing carries over from the
    // case before.
    std::filesystem::remove(path);
    appendFile(path, c.content);
    std::filesystem::remove_all(core::TranscriptCursorDir("s1"));
    // An empty preset means no cursor file at all, not an empty file.
    if (!c.preset_cursor.empty()) {
      ASSERT_TRUE(MakeDirs(core::TranscriptCursorDir("s1"), 0755));
      ASSERT_TRUE(WriteFileAtomic(CursorFilePath("s1", path), c.preset_cursor, 0644));
    }
    auto records = readTranscriptIncrement("s1", path);
    EXPECT_EQ(typesOf(records), c.want_types);
    // The expected cursor is the offset after the last consumed line. For example, {"type":"user"}
    // is 15 bytes plus a line feed, giving 16 in the mid-file and unfinished cases. A cursor of -1
    // means the content's full size, \r bytes included.
    long long want = c.want_cursor < 0 ? static_cast<long long>(c.content.size()) : c.want_cursor;
    EXPECT_EQ(cursorText("s1", path), std::to_string(want));
  }
}

TEST_F(TranscriptTest, SecondReadReturnsOnlyNewRecords) {
  appendFile(path, "{\"type\":\"user\",\"n\":1}\n{\"type\":\"assistant\",\"n\":2}\n");
  // The first read consumes both lines; the second has nothing past the cursor.
  EXPECT_EQ(readTranscriptIncrement("s1", path).size(), 2u);
  EXPECT_TRUE(readTranscriptIncrement("s1", path).empty());
  appendFile(path, "{\"type\":\"user\",\"n\":3}\n");
  auto records = readTranscriptIncrement("s1", path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["n"], 3);
}

// Claude Code appends a record in more than one write: a hook may see half a line.
TEST_F(TranscriptTest, HalfWrittenLineIsReadWholeLater) {
  appendFile(path, "{\"type\":\"user\",\"n\":1}\n{\"type\":\"assistant\",\"message\":{\"con");
  // Only the complete first line is returned, and the cursor stays before the fragment so it is
  // read again.
  EXPECT_EQ(readTranscriptIncrement("s1", path).size(), 1u);
  // Completes the fragment, so the next read parses record 2 whole and then record 3.
  appendFile(path, "tent\":[]},\"n\":2}\n{\"type\":\"user\",\"n\":3}\n");
  auto records = readTranscriptIncrement("s1", path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["n"], 2);
  EXPECT_EQ(records[1]["n"], 3);
  EXPECT_EQ(cursorText("s1", path), std::to_string(std::filesystem::file_size(path)));
}

TEST_F(TranscriptTest, CompleteLastLineWithoutLineFeedIsNotReadTwice) {
  // A last line that parses is consumed even without a line feed, and the cursor moves to its end.
  appendFile(path, "{\"type\":\"user\",\"n\":1}");
  EXPECT_EQ(readTranscriptIncrement("s1", path).size(), 1u);
  // The line feed that now ends record 1 is the first byte after the cursor. It reads as an empty
  // line and is dropped, so record 1 is not returned twice.
  appendFile(path, "\n{\"type\":\"user\",\"n\":2}\n");
  auto records = readTranscriptIncrement("s1", path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["n"], 2);
}

TEST_F(TranscriptTest, MissingTranscriptCreatesDirectoryButNoCursor) {
  // A missing transcript returns nothing, still creates the session's cursor directory, and writes
  // no cursor file.
  EXPECT_TRUE(readTranscriptIncrement("s1", home.file("absent.jsonl")).empty());
  EXPECT_TRUE(std::filesystem::is_directory(core::TranscriptCursorDir("s1")));
  EXPECT_FALSE(std::filesystem::exists(CursorFilePath("s1", home.file("absent.jsonl"))));
  // An empty path also returns nothing.
  EXPECT_TRUE(readTranscriptIncrement("s1", "").empty());
}

TEST_F(TranscriptTest, EachTranscriptHasItsOwnCursor) {
  std::string a = CursorFilePath("s1", "/p/main.jsonl");
  std::string b = CursorFilePath("s1", "/p/agent-1.jsonl");
  EXPECT_NE(a, b);
  std::string name = std::filesystem::path(a).filename().string();
  // The file name is 16 lowercase hex characters followed by ".offset" (7 characters), placed in
  // the session's cursor directory.
  EXPECT_EQ(name.size(), 16u + 7u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(name.substr(16), ".offset");
  EXPECT_EQ(std::filesystem::path(a).parent_path().string(), core::TranscriptCursorDir("s1"));
}

// Dereferences without a check; it is used only on literals that parse.
Record parse(const std::string& text) {
  return *ParseJson(text);
}

TEST(TranscriptExtractTest, UsageSumsEveryCounterOfAssistantRecords) {
  std::vector<Record> records = {
      parse(R"({"type":"assistant","message":{"usage":{"input_tokens":10,"output_tokens":0}}})"),
      parse(
          R"({"type":"assistant","message":{"usage":{"input_tokens":5.7,"cache_read_input_tokens":"x"}}})"),
      parse(R"({"type":"user","message":{"usage":{"input_tokens":100}}})"),
  };
  // Only assistant records count, so the user record's 100 is ignored. 10 plus 5.7 gives 15,
  // because the fraction is dropped. The string "x" counts as 0.
  auto usage = extractUsageFromTranscript(records);
  ASSERT_TRUE(usage);
  // All four counters appear in the result, even ones no record supplied.
  EXPECT_EQ(*usage, parse(R"({"input_tokens":15,"output_tokens":0,"cache_read_input_tokens":0,
                              "cache_creation_input_tokens":0})"));
  // With no assistant record there is no usage at all.
  EXPECT_FALSE(extractUsageFromTranscript({records[2]}));

  // Counters beyond the integer range saturate instead of wrapping to a negative number.
  auto huge = extractUsageFromTranscript({parse(
      R"({"type":"assistant","message":{"usage":{"input_tokens":1e20,"output_tokens":-1e30}}})")});
  ASSERT_TRUE(huge);
  // 1e20 clamps to the largest long long and -1e30 to the smallest.
  EXPECT_EQ((*huge)["input_tokens"], std::numeric_limits<long long>::max());
  EXPECT_EQ((*huge)["output_tokens"], std::numeric_limits<long long>::min());
}

TEST(TranscriptExtractTest, TextAndToolIdsIncludeSideChains) {
  std::vector<Record> records = {
      parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},
               {"type":"tool_use","id":"t1"},{"type":"tool_use","id":""},{"type":"text","text":""}]}})"),
      parse(
          R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":" two "},
               {"type":"tool_use","id":"t2"}]}})"),
      parse(R"({"type":"user","message":{"content":[{"type":"text","text":"not mine"}]}})"),
      parse(R"({"type":"assistant","message":{"content":"plain"}})"),
  };
  // Assistant text blocks, side chains included, are joined by a line feed. Empty blocks, user
  // records and string content are skipped; spaces inside a block are kept.
  EXPECT_EQ(extractAssistantText(records), "one\n two ");
  // Tool ids come from both chains; an empty id is dropped.
  EXPECT_EQ(extractToolUseIDs(records), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(TranscriptTest, FirstUserPromptNeedsArrayContentWithText) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Only array content with a non-empty text block counts. String content, tool_result blocks and
  // empty text are passed over. The 270000-character line is skipped and the search goes on to a
  // last line that has no line feed.
  const std::vector<Case> cases = {
      {"string content is passed over",
       "{\"type\":\"user\",\"message\":{\"content\":\"plain\"}}\n"
       "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\"},"
       "{\"type\":\"text\",\"text\":\"\"},{\"type\":\"text\",\"text\":\"real\"}]}}\n",
       "real"},
      {"found after an over-long line",
       "{\"type\":\"user\",\"x\":\"" + std::string(270000, 'y') + "\"}\n" +
           "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"later\"}]}}",
       "later"},
      {"none",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    appendFile(path, c.content);
    EXPECT_EQ(readFirstUserPrompt(path), c.want);
  }
  // A missing file yields the empty string.
  EXPECT_EQ(readFirstUserPrompt(home.file("absent")), "");
}

TEST_F(TranscriptTest, AssistantTextBlocksArePostedOnePerBlock) {
  testing::ServiceProcess service;
  core::SessionFile session;
  session.SessionID = "abcd1234";
  session.ServerHost = service.host();
  std::vector<Record> records = {
      parse(R"({"type":"assistant","message":{"usage":{"input_tokens":10,"output_tokens":0},
               "content":[{"type":"text","text":"Hello"},{"type":"text","text":"  "},
               {"type":"text","text":"<b>&"}]}})"),
      parse(
          R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"side"}]}})"),
      parse(R"({"type":"assistant","message":{"content":[{"type":"text","text":"bare"}]}})"),
  };
  postAssistantTextBlocks(session, records);
  auto requests = service.Requests("/api/lives/metadata");
  // Three posts come from five text blocks: the whitespace-only block and the side-chain record
  // are not posted.
  ASSERT_EQ(requests.size(), 3u);
  auto first = requests[0]["bodyJson"];
  EXPECT_EQ(first["subtype"], "assistant_response");
  EXPECT_EQ(first["text"], "Hello");
  EXPECT_EQ(first["sessionId"], "abcd1234");
  EXPECT_EQ(first["type"], "metadata");
  // The record's usage goes with its first block, with the zero output_tokens left out. The last
  // record has no usage, so its post has none.
  EXPECT_EQ(first["usage"], parse(R"({"input_tokens":10})"));
  EXPECT_NE(requests[1]["body"].get<std::string>().find(R"("text":"\u003cb\u003e\u0026")"),
            std::string::npos);
  EXPECT_EQ(requests[2]["bodyJson"]["text"], "bare");
  EXPECT_FALSE(requests[2]["bodyJson"].contains("usage"));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
}

}  // namespace
}  // namespace quorlane::hooks
