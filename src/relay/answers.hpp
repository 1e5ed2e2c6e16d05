#pragma once
// Viewers' answers. In job mode each relay connection polls the service for the pending
// answer to a question that reached viewers (a permission prompt, one of Claude Code's own
// questions, a pane question or the sign-in question) and types it into the pane with tmux
// keys, in the way that fits the kind of question. Each question id is injected once per
// connection; the service is never told.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "relay/broadcast.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::relay {

struct subQuestion {
  std::string toolUseId;
  std::string question;
  std::vector<std::string> options;
  bool multiSelect = false;
  std::optional<std::string> resolvedAnswer;
};

struct pendingAnswerResponse {
  std::optional<std::string> questionId;
  std::string questionType;
  std::vector<std::string> options;
  std::optional<std::string> answer;
  bool multiSelect = false;
  std::vector<subQuestion> subQuestions;
};

// Reads a poll reply leniently: members that are missing, null or of another type keep
// their defaults; a body that is not JSON gives an empty reply.
pendingAnswerResponse ParsePendingAnswer(std::string_view body);

// The text typed for a free-text answer. It keeps no control character that could press
// Enter, Escape or C-c on its own and act on the terminal beyond the question, but its
// words stay apart: a line break (LF, CR LF or CR) becomes a line feed, which Claude Code's
// input takes as a new line without submitting, or a blank where one line is wanted (the
// sign-in code); a tab becomes a blank. Breaks at either end are dropped.
std::string TypedText(std::string_view answer, bool multiline);

// Answer and option texts compare equal ignoring letter case (simple case folding).
bool EqualFold(std::string_view a, std::string_view b);

// How keys reach the pane: one tmux send-keys call per list, and pauses between them.
struct KeySender {
  std::function<void(const std::vector<std::string>& keys)> send;
  std::function<void(std::chrono::milliseconds)> pause;
  // The pane's plain screen now, where menus are read; "" when it cannot be captured.
  std::function<std::string()> screen;
};

using InjectFn = void (*)(const pendingAnswerResponse& reply, const KeySender& keys,
                          telemetry::Span& span);

struct answerHandler {
  std::string questionType;
  std::string version;
  InjectFn inject;
};

// permission, zel_pane, onboarding_external, tool; each matches any version.
const std::vector<answerHandler>& AnswerHandlers();

// "permission", "zel_pane" and "onboarding_external" stay; every other type is "tool".
std::string NormaliseQuestionType(std::string_view type);

// Types the reply's answer with the first handler for its type. The inject span receives
// the method and its details.
void InjectAnswer(const pendingAnswerResponse& reply, const KeySender& keys, telemetry::Span& span);

// One tmux send-keys call to target, in a span of its own; failures are recorded and
// logged, never returned.
void tmuxSend(const RelayContext& ctx, const std::string& target,
              const std::vector<std::string>& keys);

struct PollerOptions {
  std::chrono::milliseconds interval{3000};
  // A poll gives up after this long or when the connection ends, so a hung service cannot
  // hold the connection, whose tasks are all joined before it reconnects.
  std::chrono::milliseconds requestTimeout{10000};
  std::function<void(std::chrono::milliseconds)> pause;  // between keys; sleeps by default
};

class AnswerPoller {
 public:
  AnswerPoller(const RelayContext& ctx, PollerOptions options);

  // Polls every interval until done is raised; the first poll comes after one interval.
  void Run();
  void PollOnce();

 private:
  const RelayContext& m_ctx;
  PollerOptions m_options;
  std::string m_target;
  std::string m_pollURL;
  std::set<std::string> m_injected;
};

}  // namespace quorlane::relay
