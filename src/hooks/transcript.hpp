#pragma once
// Claude Code's JSONL transcripts, read incrementally: each hook forwards the records written
// since the previous hook of the same broadcast. The position reached in each transcript is
// kept in a cursor file under the broadcast's cursor directory, because every hook is a
// process of its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/session_registry.hpp"
#include "platform/json.hpp"

namespace quorlane::hooks {

// A line together with its line feed may take at most this many bytes; a longer complete
// line is passed over (consumed, never forwarded) so it cannot hold up the lines after it.
inline constexpr std::size_t kMaxTranscriptLine = 262144;

// A transcript record: one line parsed as a JSON object.
using Record = Json;

// What one pass over a transcript yields: the retained records in file order and the number
// of bytes consumed from where the pass began.
struct TranscriptScan {
  std::vector<Record> records;
  std::uint64_t consumed = 0;
};

// Reads lines from the file's current position to its end. Each complete line (ended by a
// line feed; a carriage return before it is dropped) is consumed with all its bytes. A last
// line without a line feed is consumed only when it already parses as a JSON object: anything
// else there is still being written and is left for the next read. Retains the records whose
// "type" is "user", "assistant", "tool_use", "tool_result", "thinking" or "result".
TranscriptScan ScanTranscript(std::FILE* file, std::size_t max_line = kMaxTranscriptLine);

// The cursor file of a transcript: the broadcast's cursor directory / 16 hex digits of the
// SHA-256 of the path + ".offset".
std::string CursorFilePath(const std::string& session_id, const std::string& transcript_path);

// The records written since the previous call for this broadcast and transcript; advances the
// cursor. Every failure gives an empty list.
std::vector<Record> readTranscriptIncrement(const std::string& session_id,
                                            const std::string& transcript_path);

// readTranscriptIncrement for the broadcast, then the assistant's text blocks among the
// records are posted as "assistant_response" records.
std::vector<Record> readIncrementWithText(const core::SessionFile& session,
                                          const std::string& transcript_path);

// Adds the records to a metadata record under key ("transcriptLines" by default), only when
// there is at least one.
void addTranscriptLines(Json& record, std::vector<Record> lines,
                        const char* key = "transcriptLines");

// One "assistant_response" metadata record per non-blank text block of the main
// conversation's assistant records.
void postAssistantTextBlocks(const core::SessionFile& session, const std::vector<Record>& records);

// The text of the first user record whose content is an array holding a non-empty text block;
// "" when there is none or the file cannot be opened.
std::string readFirstUserPrompt(const std::string& transcript_path);

// The four token counters summed over the assistant records that carry usage; none when no
// record does.
std::optional<Json> extractUsageFromTranscript(const std::vector<Record>& records);

// Ids of the assistant's tool_use blocks, in order.
std::vector<std::string> extractToolUseIDs(const std::vector<Record>& records);

// The assistant's non-empty text blocks (side chains included), joined by line feeds.
std::string extractAssistantText(const std::vector<Record>& records);

}  // namespace quorlane::hooks
