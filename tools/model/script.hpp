#pragma once
// What the model stand-in answers: a queue of scripted replies, each with a condition on the
// request, and a default reply for everything else (Claude Code also asks for titles, quota
// checks and other side requests, which must not use up a test's replies).
//
// A rule, as posted to /_script/reply:
//   {"match": {"lastUser": "text", "tool": "Bash", "anyText": "text"},
//    "reply": {"text": "...", "tool": {"name": "Bash", "input": {...}}} | {"content": [...]},
//    "times": 1}
// Every condition given must hold: "lastUser" is a substring of the last user message's
// text (its text blocks and tool results), "anyText" of the system prompt or any message,
// "tool" names a tool the request offers. "times" is how often the rule answers (-1:
// always); used-up rules stay in the list, so the log can say which rule answered.

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane::tools::model {

// The parts of a Messages API request that rules look at.
struct RequestView {
  std::string system;    // the system prompt's text
  std::string lastUser;  // text of the last user message
  std::string allText;   // system prompt and every message's text, one per line
  std::vector<std::string> tools;
};

// Reads a request body leniently: members of an unexpected shape count as empty.
RequestView Summarize(const Json& body);

// Content blocks of a reply ({"text"}, {"tool"} or {"content"}); tool_use blocks without
// an id get "toolu_quorlane_<n>" from the counter.
Result<Json> ContentBlocks(const Json& reply, int& tool_counter);

class Script {
 public:
  Script();

  // Checks and appends a rule; returns its number (1, 2, ...).
  Result<int> Add(const Json& rule);
  Status SetDefault(const Json& reply);
  void Reset();

  struct Choice {
    Json reply;
    int rule = 0;  // 0: the default reply
  };
  // The first rule that matches and has uses left (one use is consumed), else the default.
  Choice Take(const RequestView& request);

  // The rules with how often each has answered, for /_inspect/rules.
  Json Rules() const;

 private:
  struct Rule {
    Json match;
    Json reply;
    int times = 1;
    int used = 0;
  };
  std::vector<Rule> m_rules;
  Json m_default;
};

}  // namespace quorlane::tools::model
