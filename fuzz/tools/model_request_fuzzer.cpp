// Arbitrary bytes as the body of a request to the model stand-in, and as a scripted rule:
// reading the request, choosing a reply, and building both reply encodings. A streamed reply
// must be whole events of valid JSON, and its deltas must join back into the blocks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/messages.hpp"
#include "model/script.hpp"
#include "platform/format.hpp"

using namespace quorlane;
using namespace quorlane::tools::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseJson(text);
  if (!parsed) return 0;
  Script script;
  (void)script.Add(*parsed);  // the bytes as a rule; most are refused
  (void)script.Add({{"match", {{"lastUser", "a"}}}, {"reply", {{"text", "x"}}}});
  auto choice = script.Take(Summarize(*parsed));
  int tools = 0;
  auto blocks = ContentBlocks(choice.reply, tools);
  if (!blocks) __builtin_trap();  // Add checked every reply it kept
  const MessageHead head{"msg", JsonStr(*parsed, "model"), 1};
  if (!ParseJson(MessageJson(head, *blocks))) __builtin_trap();
  std::string joined;
  for (const auto& line : Split(MessageEvents(head, *blocks, 3), '\n')) {
    if (!StartsWith(line, "data: ")) continue;
    auto event = ParseJson(line.substr(6));
    if (!event) __builtin_trap();
    if (JsonStr(*event, "type") == "content_block_delta") {
      const Json& delta = (*event)["delta"];
      joined += JsonStr(delta, "text") + JsonStr(delta, "partial_json");
    }
  }
  std::string expected;
  for (const auto& block : *blocks) {
    expected +=
        JsonStr(block, "type") == "text" ? JsonStr(block, "text") : DumpJson(block["input"]);
  }
  if (joined != expected) __builtin_trap();
  return 0;
}
