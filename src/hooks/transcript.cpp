/*
 * Reads Claude Code transcripts line by line from a saved byte offset and turns the new lines into
 * JSON records for the hooks. scanLines splits the stream into lines and reports how many bytes
 * are safe to skip next time. ScanTranscript parses and filters those lines, and
 * readTranscriptIncrement stores the old offset plus the consumed bytes in a per-transcript cursor
 * file. The extract and post functions read assistant text, tool-use ids and token usage out of
 * the records. readFirstUserPrompt scans from the start of the file and never touches a cursor.
 */
#include "hooks/transcript.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "core/debug.hpp"
#include "hooks/metadata.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/json_read.hpp"

namespace quorlane::hooks {
namespace {

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Order matters: extractUsageFromTranscript indexes its sums by position in this array.
const char* const kUsageCounters[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                      "cache_creation_input_tokens"};

// A token count as an integer, the fraction dropped; values beyond the range saturate instead
// of being undefined.
long long counterValue(double value) {
  // 2^63 is exact as a double while LLONG_MAX is not, so comparing against it keeps the cast in
  // range. For example, 1e19 becomes LLONG_MAX, 3.9 becomes 3 and -3.9 becomes -3.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<long long>::max();
  if (value < -kLimit) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

bool retainedType(const Record& record) {
  static const char* const kRetained[] = {"user",        "assistant", "tool_use",
                                          "tool_result", "thinking",  "result"};
  auto it = record.find("type");
  // A record without a type, or with a non-string one, is dropped; string types must match
  // exactly.
  if (it == record.end() || !it->is_string()) return false;
  const auto& type = it->get_ref<const std::string&>();
  for (const char* name : kRetained) {
    if (type == name) return true;
  }
  return false;
}

std::optional<Record> parseObject(std::string_view line) {
  // A record holding a cut emoji ("\ud83d") or invalid UTF-8 is still reported.
  auto parsed = ParseJsonLenient(line);
  // Valid JSON that is not an object, such as a number or an array, is treated like unparsable
  // text.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Calls visit(line, complete) for every line from the file's position on and returns the
// number of bytes consumed. A complete line is always consumed (its carriage return is
// dropped before the visit); visit returns false to stop after it. A last line without a line
// feed is consumed only when visit returns true for it. A line longer than max_line (with its
// line feed) is never visited: consumed when complete, left when it is the unfinished last line.
template <typename Visit>
std::uint64_t scanLines(std::FILE* file, std::size_t max_line, Visit visit) {
  std::uint64_t consumed = 0;
  std::string line;
  std::uint64_t line_bytes = 0;  // bytes of the current line so far, line feed excluded
  bool too_long = false;
  std::array<char, 65536> buffer;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    if (n == 0) break;
    std::size_t i = 0;
    while (i < n) {
      const char* start = buffer.data() + i;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', n - i));
      // piece is the bytes up to the line feed in this buffer, or the rest of the buffer when the
      // line continues into the next read.
      std::size_t piece = newline ? static_cast<std::size_t>(newline - start) : n - i;
      line_bytes += piece;
      if (!too_long) {
        // The +1 counts the line feed: with max_line 10, a 9-byte line fits and a 10-byte one is
        // too long. Once a line is too long, its partial text is freed and later pieces are only
        // counted.
        if (line_bytes + 1 > max_line) {
          too_long = true;
          std::string().swap(line);
        } else {
          line.append(start, piece);
        }
      }
      if (!newline) break;
      i += piece + 1;
      // consumed grows by the full line, line feed included, even when the line was too long and
      // never visited, so an oversized line is skipped for good.
      consumed += line_bytes + 1;
      bool go_on = true;
      if (!too_long) {
        std::string_view text(line);
        // Only a single carriage return right before the line feed is dropped, and its byte is
        // still counted as consumed.
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        go_on = visit(text, true);
      }
      line.clear();
      line_bytes = 0;
      too_long = false;
      // visit returned false: this line's bytes count as consumed, and the rest of the file is
      // left unread.
      if (!go_on) return consumed;
    }
  }
  // fread returning 0 ends the loop on a read error as well as at end of file; callers check
  // ferror. A too-long tail is neither visited nor consumed, so a later read starts again at its
  // beginning.
  if (line_bytes > 0 && !too_long && visit(std::string_view(line), false)) consumed += line_bytes;
  return consumed;
}

// The first 8 bytes of the SHA-256 digest as 16 lowercase hex digits, which gives each transcript
// path a fixed-length file name.
std::string hexPrefix(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::uint64_t readOffset(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Nothing is trimmed, so only bare digits parse; a missing or malformed cursor restarts from 0
  // and the whole transcript is read again.
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return value;
}

// The assistant record's "message"."content" array, or null when the record has none.
const Json* assistantContent(const Record& record) {
  if (JsonStr(record, "type") != "assistant") return nullptr;
  auto message = record.find("message");
  if (message == record.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return nullptr;
  return &*content;
}

// The non-empty strings under "key" of the content blocks of the given block type.
template <typename Fn>
void forEachBlock(const Json& content, std::string_view block_type, const char* key, Fn fn) {
  for (const auto& block : content) {
    if (!block.is_object() || JsonStr(block, "type") != block_type) continue;
    std::string value = JsonStr(block, key);
    if (!value.empty()) fn(value);
  }
}

}  // namespace

TranscriptScan ScanTranscript(std::FILE* file, std::size_t max_line) {
  TranscriptScan scan;
  scan.consumed = scanLines(file, max_line, [&](std::string_view line, bool complete) {
    auto record = parseObject(line);
    if (record && retainedType(*record)) scan.records.push_back(std::move(*record));
    // An unfinished last line that is not yet an object stays for the next read.
    return complete || record.has_value();
  });
  return scan;
}

std::string CursorFilePath(const std::string& session_id, const std::string& transcript_path) {
  return JoinPath(core::TranscriptCursorDir(session_id), hexPrefix(transcript_path) + ".offset");
}

std::vector<Record> readTranscriptIncrement(const std::string& session_id,
                                            const std::string& transcript_path) {
  if (transcript_path.empty()) return {};
  const std::string cursor = CursorFilePath(session_id, transcript_path);
  (void)MakeDirs(core::TranscriptCursorDir(session_id), 0755);
  std::uint64_t offset = readOffset(cursor);

  FilePtr file(std::fopen(transcript_path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  // A stored offset past the end of the file still seeks, but nothing is read and the cursor is
  // rewritten unchanged.
  if (offset > 0 && ::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return {};
  TranscriptScan scan = ScanTranscript(file.get());
  // On a read error the cursor is not written, so the next hook reads the same bytes again.
  if (std::ferror(file.get())) return {};
  // A failed write only means the next hook reads the same records again.
  (void)WriteFileAtomic(cursor, std::to_string(offset + scan.consumed), 0644);
  return std::move(scan.records);
}

std::vector<Record> readIncrementWithText(const core::SessionFile& session,
                                          const std::string& transcript_path) {
  auto records = readTranscriptIncrement(session.SessionID, transcript_path);
  if (!records.empty()) postAssistantTextBlocks(session, records);
  return records;
}

void addTranscriptLines(Json& record, std::vector<Record> lines, const char* key) {
  if (lines.empty()) return;
  Json array = Json::array();
  // lines is taken by value so each record can be moved into the array instead of copied.
  for (auto& line : lines) array.push_back(std::move(line));
  record[key] = std::move(array);
}

void postAssistantTextBlocks(const core::SessionFile& session, const std::vector<Record>& records) {
  for (const auto& record : records) {
    // Side-chain records are skipped here, but extractAssistantText still includes them.
    if (JsonBool(record, "isSidechain")) continue;
    const Json* content = assistantContent(record);
    if (!content) continue;
    const Json& message = record["message"];
    // Only positive numeric counters are kept, truncated to integers. For example,
    // {"input_tokens": 12.7, "output_tokens": 0} gives {"input_tokens": 12}. Every text block of
    // the record gets this same usage.
    std::optional<Json> usage;
    auto usage_it = message.find("usage");
    if (usage_it != message.end() && usage_it->is_object()) {
      Json counters = Json::object();
      for (const char* name : kUsageCounters) {
        auto value = usage_it->find(name);
        if (value == usage_it->end() || !value->is_number()) continue;
        if (value->get<double>() > 0) counters[name] = counterValue(value->get<double>());
      }
      if (!counters.empty()) usage = std::move(counters);
    }
    forEachBlock(*content, "text", "text", [&](const std::string& text) {
      // Whitespace-only blocks are skipped, but a kept block is posted untrimmed.
      if (Trim(text).empty()) return;
      Json out = NewMetadata(session, "assistant_response", NowSeconds());
      out["text"] = text;
      if (usage) out["usage"] = *usage;
      PostMetadataRecord(session, out);
    });
  }
}

std::string readFirstUserPrompt(const std::string& transcript_path) {
  if (transcript_path.empty()) return {};
  FilePtr file(std::fopen(transcript_path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  std::string prompt;
  // Starts at the file's beginning, not at the cursor. Returning false once a prompt is found
  // stops the scan.
  scanLines(file.get(), kMaxTranscriptLine, [&](std::string_view line, bool) {
    auto record = parseObject(line);
    if (!record || JsonStr(*record, "type") != "user") return true;
    auto message = record->find("message");
    if (message == record->end() || !message->is_object()) return true;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return true;
    forEachBlock(*content, "text", "text", [&](const std::string& text) {
      // Only the first non-empty text block of the first matching record is kept.
      if (prompt.empty()) prompt = text;
    });
    return prompt.empty();
  });
  return prompt;
}

std::optional<Json> extractUsageFromTranscript(const std::vector<Record>& records) {
  double sums[4] = {0, 0, 0, 0};
  bool any = false;
  for (const auto& record : records) {
    if (JsonStr(record, "type") != "assistant") continue;
    auto message = record.find("message");
    if (message == record.end() || !message->is_object()) continue;
    auto usage = message->find("usage");
    if (usage == message->end() || !usage->is_object()) continue;
    // A usage object with no numeric counters still sets any, which then gives all-zero counters.
    any = true;
    for (int i = 0; i < 4; ++i) {
      auto value = usage->find(kUsageCounters[i]);
      if (value != usage->end() && value->is_number()) sums[i] += value->get<double>();
    }
  }
  if (!any) return std::nullopt;
  Json out = Json::object();
  // All four counters are always present in the result, zero when never seen.
  for (int i = 0; i < 4; ++i) out[kUsageCounters[i]] = counterValue(sums[i]);
  return out;
}

std::vector<std::string> extractToolUseIDs(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) {
    if (const Json* content = assistantContent(record)) {
      // Side-chain records are included here too.
      forEachBlock(*content, "tool_use", "id", [&](const std::string& id) { ids.push_back(id); });
    }
  }
  return ids;
}

std::string extractAssistantText(const std::vector<Record>& records) {
  std::string joined;
  bool first = true;
  for (const auto& record : records) {
    if (const Json* content = assistantContent(record)) {
      forEachBlock(*content, "text", "text", [&](const std::string& text) {
        // A line feed goes between blocks, never after the last one.
        if (!first) joined += '\n';
        joined += text;
        first = false;
      });
    }
  }
  return joined;
}

}  // namespace quorlane::hooks
