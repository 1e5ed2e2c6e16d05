/*
 * Turns a list of checked content blocks into a Messages API reply: either one JSON message or a
 * string of server-sent events. Both forms take the stop reason from StopReason and the output
 * usage from TokenEstimate over outputCharacters, so a plain reply and a streamed reply for the
 * same blocks report the same numbers. The streamed form opens the message, then starts, fills and
 * stops each block in order, cutting text with pieces and tool input into partial JSON, and ends
 * with the stop reason and usage.
 */
#include "model/messages.hpp"

#include <algorithm>
#include <vector>

namespace quorlane::tools::model {
namespace {

// Text blocks count the length of their text; any other block counts the length of its serialized
// input, or of an empty object ("{}", 2 characters) when it has none.
std::size_t outputCharacters(const Json& blocks) {
  std::size_t n = 0;
  for (const auto& block : blocks) {
    n += JsonStr(block, "type") == "text" ? JsonStr(block, "text").size()
                                          : DumpJson(block.value("input", Json::object())).size();
  }
  return n;
}

Json usage(int input, int output) {
  return Json{{"input_tokens", input},
              {"output_tokens", output},
              {"cache_creation_input_tokens", 0},
              {"cache_read_input_tokens", 0}};
}

// Appends one server-sent event: an event line, a data line with compact JSON, and the blank line
// that ends the event.
void event(std::string& out, const char* name, const Json& data) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += DumpJson(data);
  out += "\n\n";
}

// Splits text at byte boundaries that do not cut a UTF-8 sequence.
std::vector<std::string> pieces(const std::string& text, std::size_t chunk) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // Each piece takes at least four bytes even when chunk is smaller, so a chunk of 0 cannot
    // stall the loop; for example, chunk 24 over 50 ASCII bytes gives pieces of 24, 24 and 2.
    std::size_t end = std::min(text.size(), at + std::max<std::size_t>(chunk, 4));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

std::string StopReason(const Json& blocks) {
  for (const auto& block : blocks) {
    if (JsonStr(block, "type") == "tool_use") return "tool_use";
  }
  return "end_turn";
}

// Integer division plus one keeps the estimate at 1 or more: 0 characters give 1, 7 give 2, 8 give
// 3.
int TokenEstimate(std::size_t characters) {
  return static_cast<int>(characters / 4) + 1;
}

std::string MessageJson(const MessageHead& head, const Json& blocks) {
  return DumpJson(
      Json{{"id", head.id},
           {"type", "message"},
           {"role", "assistant"},
           {"model", head.model},
           {"content", blocks},
           {"stop_reason", StopReason(blocks)},
           {"stop_sequence", nullptr},
           {"usage", usage(head.inputTokens, TokenEstimate(outputCharacters(blocks)))}});
}

std::string MessageEvents(const MessageHead& head, const Json& blocks, std::size_t chunk) {
  std::string out;
  event(out, "message_start",
        Json{{"type", "message_start"},
             {"message", Json{{"id", head.id},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", head.model},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", usage(head.inputTokens, 1)}}}});
  // index numbers the blocks in order and goes into every event for that block, so a client can
  // match deltas to the block started with the same number.
  int index = 0;
  for (const auto& block : blocks) {
    const bool text = JsonStr(block, "type") == "text";
    // Blocks open empty: a text block with empty text, or a tool_use block with its id and name
    // and an empty input, which the deltas then fill.
    Json start = text ? Json{{"type", "text"}, {"text", ""}}
                      : Json{{"type", "tool_use"},
                             {"id", block["id"]},
                             {"name", block["name"]},
                             {"input", Json::object()}};
    event(out, "content_block_start",
          Json{{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    // Only one ping is sent, right after the first block starts.
    if (index == 0) event(out, "ping", Json{{"type", "ping"}});
    if (text) {
      for (const auto& piece : pieces(JsonStr(block, "text"), chunk)) {
        event(out, "content_block_delta",
              Json{{"type", "content_block_delta"},
                   {"index", index},
                   {"delta", Json{{"type", "text_delta"}, {"text", piece}}}});
      }
    } else {
      const std::string input = DumpJson(block["input"]);
      // A chunk of half the input plus one gives at most two parts: a 10-byte input gets chunk 6
      // and parts of 6 and 4, while "{}" (chunk 2, raised to 4) stays in one part.
      for (const auto& part : pieces(input, input.size() / 2 + 1)) {
        event(out, "content_block_delta",
              Json{{"type", "content_block_delta"},
                   {"index", index},
                   {"delta", Json{{"type", "input_json_delta"}, {"partial_json", part}}}});
      }
    }
    event(out, "content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // The closing message_delta carries the stop reason and the output estimate that message_start
  // left as null and 1.
  event(out, "message_delta",
        Json{{"type", "message_delta"},
             {"delta", Json{{"stop_reason", StopReason(blocks)}, {"stop_sequence", nullptr}}},
             {"usage", Json{{"output_tokens", TokenEstimate(outputCharacters(blocks))}}}});
  event(out, "message_stop", Json{{"type", "message_stop"}});
  return out;
}

}  // namespace quorlane::tools::model
