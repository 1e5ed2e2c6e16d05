/*
 * Chooses the reply for each Messages API request from a list of scripted rules, and checks
 * replies by expanding them into content blocks. Summarize flattens a request body into the text
 * fields and tool names that rules test. Script::Take walks the rules in the order they were added
 * and answers with the first match that has uses left, or with the default. ContentBlocks runs
 * twice: Add and SetDefault call it with a throwaway counter to reject a bad reply when it is
 * posted, and the caller runs it again with a lasting counter each time a reply is served.
 */
#include "model/script.hpp"

#include <algorithm>

#include "platform/format.hpp"

namespace quorlane::tools::model {
namespace {

// The text of a content value: a string, or blocks whose text and tool results count.
std::string contentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  // A value that is neither a string nor an array yields empty text, not an error.
  if (!content.is_array()) return {};
  std::string out;
  // Joins only non-empty pieces, with one newline between them, so an empty text block adds no
  // blank line.
  auto add = [&out](const std::string& piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += '\n';
    out += piece;
  };
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string type = JsonStr(block, "type");
    if (type == "text") {
      add(JsonStr(block, "text"));
    } else if (type == "tool_result" && block.contains("content")) {
      // Tool-result content is itself a string or a block list, so it is read with the same
      // function.
      add(contentText(block["content"]));
    } else if (type == "tool_use" && block.contains("input")) {
      // A tool call counts as its name followed by its compact input JSON, so anyText can match
      // tool arguments as well as prose.
      add(JsonStr(block, "name") + " " + DumpJson(block["input"]));
    }
  }
  return out;
}

bool has(const std::string& text, const Json& match, const char* key) {
  // An absent condition always holds; a present one is a plain substring search, so an empty
  // string matches any text.
  if (!match.contains(key)) return true;
  return text.find(JsonStr(match, key)) != std::string::npos;
}

bool matches(const Json& match, const RequestView& request) {
  // The tool condition needs an exact name among the request's tools, not a substring.
  if (match.contains("tool") && std::find(request.tools.begin(), request.tools.end(),
                                          JsonStr(match, "tool")) == request.tools.end()) {
    return false;
  }
  return has(request.lastUser, match, "lastUser") && has(request.allText, match, "anyText");
}

Status checkMatch(const Json& match) {
  if (!match.is_object()) return Fail("match must be an object");
  for (const auto& [key, value] : match.items()) {
    // Unknown keys are refused, so a misspelled condition fails when it is posted instead of
    // silently matching everything.
    if (key != "lastUser" && key != "tool" && key != "anyText") {
      return Fail("unknown match condition " + key);
    }
    if (!value.is_string()) return Fail("match condition " + key + " must be a string");
  }
  return Ok();
}

}  // namespace

RequestView Summarize(const Json& body) {
  RequestView view;
  if (!body.is_object()) return view;
  if (body.contains("system")) view.system = contentText(body["system"]);
  // allText starts with the system text and gains a newline before each message, so it begins with
  // a newline when there is no system prompt.
  view.allText = view.system;
  if (auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
    for (const auto& message : *messages) {
      if (!message.is_object() || !message.contains("content")) continue;
      const std::string text = contentText(message["content"]);
      view.allText += "\n" + text;
      // Each later user message overwrites this, leaving the text of the last one; other roles
      // feed only allText.
      if (JsonStr(message, "role") == "user") view.lastUser = text;
    }
  }
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
    for (const auto& tool : *tools) {
      // A tool object without a name adds an empty string.
      if (tool.is_object()) view.tools.push_back(JsonStr(tool, "name"));
    }
  }
  return view;
}

Result<Json> ContentBlocks(const Json& reply, int& tool_counter) {
  if (!reply.is_object()) return Fail("reply must be an object");
  Json blocks = Json::array();
  if (reply.contains("content")) {
    // When content is given, any text or tool key is ignored.
    if (!reply["content"].is_array() || reply["content"].empty()) {
      return Fail("content must be a non-empty array of blocks");
    }
    blocks = reply["content"];
  } else {
    if (reply.contains("text")) {
      if (!reply["text"].is_string()) return Fail("text must be a string");
      blocks.push_back(Json{{"type", "text"}, {"text", reply["text"]}});
    }
    if (reply.contains("tool")) {
      const Json& tool = reply["tool"];
      if (!tool.is_object() || JsonStr(tool, "name").empty()) {
        return Fail("tool must be an object with a name");
      }
      Json block{{"type", "tool_use"},
                 {"name", tool["name"]},
                 {"input", tool.contains("input") ? tool["input"] : Json::object()}};
      if (tool.contains("id")) block["id"] = tool["id"];
      blocks.push_back(std::move(block));
    }
    // text and tool together give two blocks, text first.
    if (blocks.empty()) return Fail("reply needs text, tool or content");
  }
  for (auto& block : blocks) {
    const std::string type = JsonStr(block, "type");
    if (type == "text") {
      if (!block.contains("text") || !block["text"].is_string()) {
        return Fail("a text block needs a text");
      }
    } else if (type == "tool_use") {
      if (JsonStr(block, "name").empty()) return Fail("a tool_use block needs a name");
      // A missing or non-object input becomes an empty object, so every tool_use block serializes
      // an object input.
      if (!block.contains("input") || !block["input"].is_object()) block["input"] = Json::object();
      if (JsonStr(block, "id").empty()) {
        // The counter is incremented first, so the first generated id ends in 1; ids already
        // present are kept.
        block["id"] = "toolu_quorlane_" + std::to_string(++tool_counter);
      }
    } else {
      return Fail("unsupported block type " + Quote(type));
    }
  }
  return blocks;
}

Script::Script() {
  Reset();
}

Result<int> Script::Add(const Json& rule) {
  if (!rule.is_object()) return Fail("a rule must be an object");
  Rule r;
  r.match = rule.contains("match") ? rule["match"] : Json::object();
  if (auto ok = checkMatch(r.match); !ok) return tl::unexpected(ok.error());
  if (!rule.contains("reply")) return Fail("a rule needs a reply");
  // The blocks only prove the reply is valid and are discarded with their counter; the raw reply
  // is stored so that generated ids are assigned afresh each time the rule answers.
  int scratch = 0;
  if (auto blocks = ContentBlocks(rule["reply"], scratch); !blocks) {
    return tl::unexpected(blocks.error());
  }
  r.reply = rule["reply"];
  // times defaults to 1; -1 means unlimited, while 0 and other negative values are refused.
  r.times = static_cast<int>(JsonInt(rule, "times", 1));
  if (r.times == 0 || r.times < -1) return Fail("times must be -1 or at least 1");
  m_rules.push_back(std::move(r));
  // The number returned is the rule's 1-based position, the same number Take reports.
  return static_cast<int>(m_rules.size());
}

Status Script::SetDefault(const Json& reply) {
  int scratch = 0;
  if (auto blocks = ContentBlocks(reply, scratch); !blocks) return tl::unexpected(blocks.error());
  m_default = reply;
  return Ok();
}

void Script::Reset() {
  m_rules.clear();
  // Reset restores the default reply as well as emptying the rules.
  m_default = Json{{"text", "OK."}};
}

Script::Choice Script::Take(const RequestView& request) {
  for (std::size_t i = 0; i < m_rules.size(); ++i) {
    Rule& rule = m_rules[i];
    // Used-up rules are skipped but kept, so the next matching rule answers instead.
    if (rule.times != -1 && rule.used >= rule.times) continue;
    if (!matches(rule.match, request)) continue;
    ++rule.used;
    // used counts only answers actually given; the returned number is the 1-based position.
    return {rule.reply, static_cast<int>(i + 1)};
  }
  return {m_default, 0};
}

Json Script::Rules() const {
  Json out = Json::array();
  for (const auto& rule : m_rules) {
    out.push_back(Json{
        {"match", rule.match}, {"reply", rule.reply}, {"times", rule.times}, {"used", rule.used}});
  }
  return out;
}

}  // namespace quorlane::tools::model
