/*
 * Turns answers fetched from the server into keystrokes sent to a tmux pane. AnswerPoller::Run
 * polls the pending-answer URL on an interval until the relay's stop, ParsePendingAnswer reads the
 * reply, and each question id is injected at most once per poller. InjectAnswer maps the question
 * type onto a handler that drives the pane through a KeySender: tmux send-keys for keys, a pause
 * between them, and a screen capture for the menu code. Option names are compared code point by
 * code point after upper- then lower-casing.
 */
#include "relay/answers.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <utf8proc.h>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/sleep.hpp"
#include "platform/subprocess.hpp"
#include "relay/menu.hpp"

namespace quorlane::relay {

using core::Debugf;
using std::chrono::milliseconds;

namespace {

// A member that is present but not a string reads as absent.
std::optional<std::string> optString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements that are not strings become empty strings rather than being dropped, so positions still
// match the server's list.
std::vector<std::string> stringList(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

// Decodes one code point; invalid bytes come out as themselves (negated, so they never
// equal a real code point).
utf8proc_int32_t nextCodePoint(std::string_view text, std::size_t& at) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  if (n <= 0) {
    // A lone byte 0xC3 gives -1 - 0xC3 = -196; the values -1 to -256 cannot collide with real code
    // points, and equal invalid bytes still compare equal.
    cp = -1 - static_cast<unsigned char>(text[at]);
    n = 1;
  }
  at += static_cast<std::size_t>(n);
  return cp;
}

utf8proc_int32_t fold(utf8proc_int32_t cp) {
  // Upper-casing first lets letters with several lower-case forms meet, e.g. final sigma ς and σ
  // both become Σ and then σ; negative invalid bytes pass through unchanged.
  return cp < 0 ? cp : utf8proc_tolower(utf8proc_toupper(cp));
}

// 0-based position of the first option equal to text.
std::optional<std::size_t> optionIndex(const std::vector<std::string>& options,
                                       std::string_view text) {
  // The first match wins, so a duplicated option name always resolves to its first position.
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (EqualFold(options[i], text)) return i;
  }
  return std::nullopt;
}

// The options named by the parts of an answer joined with " | ", in option order.
std::vector<std::size_t> chosenOptions(const std::vector<std::string>& options,
                                       const std::string& answer) {
  // E.g. options {"A","B","C"} and answer "c | a" give parts "c" and "a" and the result {0, 2}, in
  // option order; a part naming no option is ignored, and a repeated part adds nothing.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = answer.find(" | ", start);
    parts.push_back(Trim(answer.substr(start, at == std::string::npos ? at : at - start)));
    if (at == std::string::npos) break;
    start = at + 3;
  }
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (const auto& p : parts) {
      if (EqualFold(options[i], p)) {
        chosen.push_back(i);
        break;
      }
    }
  }
  return chosen;
}

// A key name such as "Enter" or "Down", which tmux sends as that key.
void press(const KeySender& keys, const std::string& key) {
  keys.send({key});
}

void type(const KeySender& keys, const std::string& text) {
  // -l makes tmux send the text literally instead of reading it as key names, and -- stops text
  // starting with "-" from being taken as an option.
  keys.send({"-l", "--", text});
}

std::string answerOf(const pendingAnswerResponse& reply) {
  return reply.answer.value_or("");
}

MenuKeys menuKeys(const KeySender& keys) {
  // The MenuKeys captures keys by reference, so it must not outlive keys.
  return MenuKeys{[&keys](const std::string& key) { keys.send({key}); }, keys.pause, keys.screen};
}

// Picks option target of the menu by moving to it; the span and debug line name the option.
void pick(const Menu& menu, std::size_t target, const KeySender& keys, telemetry::Span& span,
          std::string_view kind) {
  const std::string& option = menu.options[target];
  span.SetAttribute("inject.option", option);
  const bool picked = PickOption(menu, target, menuKeys(keys));
  span.SetAttribute("inject.confirmed", picked);
  Debugf("[answer] {} injected option={}{}", kind, Quote(option), picked ? "" : " (not confirmed)");
}

// Keys typed without a menu on the pane would land in Claude Code's prompt and be sent to
// the agent as a prompt: nothing is typed then.
void noMenu(telemetry::Span& span, std::string_view kind) {
  span.SetAttribute("inject.skipped", "no menu on screen");
  Debugf("[answer] {} not injected: the pane shows no menu", kind);
}

// Today's permission dialog numbers its options differently from older ones ("3" there
// says "Yes, and switch to auto mode"), and a digit chooses at once: the option is picked
// by its text, "Yes" to allow, the first that says no to deny.
void injectPermission(const pendingAnswerResponse& reply, const KeySender& keys,
                      telemetry::Span& span) {
  const std::string answer = answerOf(reply);
  // Only "deny" or "no", in any case, refuses; every other answer, empty included, allows.
  const bool deny = EqualFold(answer, "deny") || EqualFold(answer, "no");
  span.SetAttribute("inject.method", "permission");
  const auto menu = MenuOnScreen(menuKeys(keys));
  std::optional<std::size_t> target;
  if (menu) {
    target = deny ? RefusingOption(*menu) : AcceptingOption(*menu);
  }
  // No target means either no menu was found or the menu lacks the wanted option; in both cases
  // nothing is typed.
  if (!target) return noMenu(span, "permission");
  pick(*menu, *target, keys, span, "permission");
}

// A pane question's option, found on the screen by the answer's text, else by the answer's
// place among the question's options, else the first.
void injectOptionDigit(const pendingAnswerResponse& reply, const KeySender& keys,
                       telemetry::Span& span) {
  span.SetAttribute("inject.method", "zel_pane");
  const auto menu = MenuOnScreen(menuKeys(keys));
  if (!menu) return noMenu(span, "zel_pane");
  const std::string answer = answerOf(reply);
  // E.g. an answer "Later" not found on screen but third in reply.options gives target 2; a target
  // past the menu's last row, or no match at all, falls back to row 0.
  auto target = OptionByText(*menu, answer);
  if (!target) target = optionIndex(reply.options, answer);
  if (!target || *target >= menu->options.size()) target = 0;
  pick(*menu, *target, keys, span, "zel_pane");
}

void injectTypedText(const pendingAnswerResponse& reply, const KeySender& keys,
                     telemetry::Span& span) {
  // The sign-in code field takes one line.
  const std::string typed = TypedText(answerOf(reply), /*multiline=*/false);
  span.SetAttribute("inject.method", "onboarding_external");
  span.SetAttribute("inject.answer_len", typed.size());
  // The text is typed literally, then Enter, after a 100 ms pause, submits it.
  type(keys, typed);
  keys.pause(milliseconds(100));
  press(keys, "Enter");
  Debugf("[answer] onboarding_external injected (len={})", typed.size());
}

// Moves a cursor down to row i, pausing before each Down.
void downTo(const KeySender& keys, std::size_t& cursor, std::size_t i) {
  while (cursor < i) {
    keys.pause(milliseconds(80));
    press(keys, "Down");
    ++cursor;
  }
}

void injectSubQuestions(const pendingAnswerResponse& reply, const KeySender& keys,
                        telemetry::Span& span) {
  span.SetAttribute("inject.method", "multi_step");
  span.SetAttribute("inject.steps", reply.subQuestions.size());
  for (std::size_t index = 0; index < reply.subQuestions.size(); ++index) {
    const subQuestion& sub = reply.subQuestions[index];
    const std::string resolved = sub.resolvedAnswer.value_or("");
    // In a multi-select step the cursor starts at the top, Enter toggles each chosen row on the
    // way down, and Tab ends the step.
    if (sub.multiSelect) {
      std::size_t cursor = 0;
      for (std::size_t i : chosenOptions(sub.options, resolved)) {
        downTo(keys, cursor, i);
        keys.pause(milliseconds(100));
        press(keys, "Enter");
      }
      keys.pause(milliseconds(120));
      press(keys, "Tab");
    } else {
      // A single-choice answer that names no option picks the first row.
      const std::size_t i = optionIndex(sub.options, resolved).value_or(0);
      for (std::size_t n = 0; n < i; ++n) {
        press(keys, "Down");
        keys.pause(milliseconds(80));
      }
      keys.pause(milliseconds(100));
      press(keys, "Enter");
    }
    span.AddEvent("subquestion_" + std::to_string(index) + "_injected",
                  {{"sub.tool_use_id", sub.toolUseId},
                   {"sub.multi_select", sub.multiSelect},
                   {"sub.options_count", static_cast<std::int64_t>(sub.options.size())}});
    keys.pause(milliseconds(250));
  }
  press(keys, "Enter");
}

void injectToolQuestion(const pendingAnswerResponse& reply, const KeySender& keys,
                        telemetry::Span& span) {
  const std::string answer = answerOf(reply);
  // Only two or more sub-questions take the multi-step path; a single one is answered from the
  // reply's own options and answer.
  if (reply.subQuestions.size() > 1) {
    injectSubQuestions(reply, keys, span);
  } else if (reply.options.empty()) {
    span.SetAttribute("inject.method", "free_text");
    type(keys, TypedText(answer, /*multiline=*/true));
    keys.pause(milliseconds(100));
    press(keys, "Enter");
  } else if (reply.multiSelect) {
    const auto chosen = chosenOptions(reply.options, answer);
    span.SetAttribute("inject.method", "multi_select_checkbox");
    span.SetAttribute("inject.selected_count", chosen.size());
    std::size_t cursor = 0, last = 0;
    for (std::size_t i : chosen) {
      downTo(keys, cursor, i);
      keys.pause(milliseconds(100));
      press(keys, "Enter");
      last = i;
    }
    // Past the last option to the submit row, two rows below the list.
    for (std::size_t n = 0; n < reply.options.size() - last + 1; ++n) {
      keys.pause(milliseconds(80));
      press(keys, "Down");
    }
    keys.pause(milliseconds(100));
    press(keys, "Enter");
  } else {
    // target is 1-based: matching option 0 gives 1 and no Down; no match also gives 1.
    const std::size_t target = optionIndex(reply.options, answer).value_or(0) + 1;
    span.SetAttribute("inject.method", "select_list");
    span.SetAttribute("inject.target_idx", target);
    span.SetAttribute("inject.multi_select", false);
    for (std::size_t n = 0; n + 1 < target; ++n) {
      press(keys, "Down");
      keys.pause(milliseconds(100));
    }
    press(keys, "Enter");
  }
  Debugf("[answer] tool question injected for questionId={}", reply.questionId.value_or(""));
}

}  // namespace

pendingAnswerResponse ParsePendingAnswer(std::string_view body) {
  pendingAnswerResponse reply;
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return reply;
  const Json& j = *parsed;
  reply.questionId = optString(j, "questionId");
  reply.questionType = optString(j, "questionType").value_or("");
  reply.options = stringList(j, "options");
  reply.answer = optString(j, "answer");
  reply.multiSelect = JsonBool(j, "multiSelect");
  if (auto it = j.find("subQuestions"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_object()) {
        reply.subQuestions.emplace_back();
        continue;
      }
      subQuestion sub;
      sub.toolUseId = JsonStr(s, "toolUseId");
      sub.question = JsonStr(s, "question");
      sub.options = stringList(s, "options");
      sub.multiSelect = JsonBool(s, "multiSelect");
      sub.resolvedAnswer = optString(s, "resolvedAnswer");
      reply.subQuestions.push_back(std::move(sub));
    }
  }
  return reply;
}

std::string TypedText(std::string_view answer, bool multiline) {
  // Breaks before the first line or after the last keep nothing apart.
  const auto first = answer.find_first_not_of("\r\n");
  // An empty answer, or one of only line breaks, types nothing.
  if (first == std::string_view::npos) return "";
  // E.g. "\r\nyes\r\nno\n" is cut to "yes\r\nno", then typed as "yes\nno" when multiline or "yes
  // no" otherwise; tabs become spaces, other control bytes and DEL are dropped, and bytes from
  // 0x80 up are kept.
  answer = answer.substr(first, answer.find_last_not_of("\r\n") - first + 1);
  std::string typed;
  typed.reserve(answer.size());
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const auto b = static_cast<unsigned char>(answer[i]);
    if (b == '\r' || b == '\n') {
      if (b == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n') ++i;
      typed += multiline ? '\n' : ' ';
    } else if (b == '\t') {
      typed += ' ';
    } else if (b >= 0x20 && b != 0x7f) {
      typed += answer[i];
    }
  }
  return typed;
}

// Byte lengths may differ: each side advances by its own code point widths, and both must end
// together.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

const std::vector<answerHandler>& AnswerHandlers() {
  static const std::vector<answerHandler> handlers = {
      {"permission", "*", injectPermission},
      {"zel_pane", "*", injectOptionDigit},
      {"onboarding_external", "*", injectTypedText},
      {"tool", "*", injectToolQuestion},
  };
  return handlers;
}

// Every unknown or empty type, e.g. "ask_user", is handled as a tool question.
std::string NormaliseQuestionType(std::string_view type) {
  if (type == "permission" || type == "zel_pane" || type == "onboarding_external") {
    return std::string(type);
  }
  return "tool";
}

void InjectAnswer(const pendingAnswerResponse& reply, const KeySender& keys,
                  telemetry::Span& span) {
  const std::string type = NormaliseQuestionType(reply.questionType);
  for (const auto& handler : AnswerHandlers()) {
    // An entry whose questionType is "*" takes every type not matched by an entry before it.
    if (handler.questionType == type || handler.questionType == "*") {
      handler.inject(reply, keys, span);
      return;
    }
  }
  // Reached only when no entry matches the type.
  Debugf("[answer] no handler for questionType={}", type);
  span.SetAttribute("inject.method", "no_handler");
}

// Failures are only traced and logged; the caller gets no error and goes on sending its next keys.
void tmuxSend(const RelayContext& ctx, const std::string& target,
              const std::vector<std::string>& keys) {
  auto span = telemetry::Tracer().StartSpan("quorlane.tmux.send_keys");
  span.SetAttribute("tmux.target", target);
  span.SetAttribute("tmux.keys", Join(keys, " "));
  std::vector<std::string> args = {"send-keys", "-t", target};
  args.insert(args.end(), keys.begin(), keys.end());
  auto result = ctx.tmuxCmd(std::move(args));
  if (!result || !result->ok()) {
    const std::string error = FailureText(result);
    span.RecordError(error);
    span.SetStatus(telemetry::StatusCode::kError, error);
    Debugf("[answer] tmux send-keys error target={} keys=[{}]: {}", target, Join(keys, " "), error);
  }
  span.End();
}

AnswerPoller::AnswerPoller(const RelayContext& ctx, PollerOptions options)
    : m_ctx(ctx),
      m_options(std::move(options)),
      m_target(ctx.windowTarget + ".0"),
      m_pollURL(ctx.scheme + "://" + ctx.serverHost + "/api/lives/sessions/" + ctx.sessionID +
                "/pending-answer") {
  // The default pause blocks the polling thread and is not cut short by a stop.
  if (!m_options.pause) m_options.pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

// Waits first and then polls, so the first poll comes one interval after start; a stop during the
// wait ends the loop.
void AnswerPoller::Run() {
  while (SleepFor(m_ctx.done, m_options.interval)) PollOnce();
}

void AnswerPoller::PollOnce() {
  auto span = telemetry::Tracer().StartSpan("quorlane.answer.poll");
  span.SetAttribute("session.id", m_ctx.sessionID);
  span.SetAttribute("poll.url", m_pollURL);
  HttpRequest request;
  request.url = m_pollURL;
  request.timeout = m_options.requestTimeout;
  request.stop = m_ctx.done;
  auto response = HttpDo(request);
  // A failed request is only traced and logged; the next interval tries again.
  if (!response) {
    span.RecordError(response.error().message);
    span.End();
    Debugf("[answer] poll error: {}", response.error().message);
    return;
  }
  const pendingAnswerResponse reply = ParsePendingAnswer(response->body);
  // An absent or empty id means nothing is pending; a question still without an answer is left for
  // a later poll.
  const bool hasQuestion = reply.questionId && !reply.questionId->empty();
  const bool hasAnswer = reply.answer.has_value();
  span.SetAttribute("poll.has_question", hasQuestion);
  span.SetAttribute("poll.has_answer", hasAnswer);
  span.SetAttribute("poll.question_type", reply.questionType);
  if (hasQuestion) span.SetAttribute("poll.question_id", *reply.questionId);
  span.End();

  if (!hasQuestion || !hasAnswer || m_injected.contains(*reply.questionId)) return;
  // The id is recorded before injecting, so an answer is typed only once per poller even when the
  // injection fails or the server keeps returning it.
  m_injected.insert(*reply.questionId);
  Debugf("[answer] injecting answer {} for questionId={} type={}", Quote(*reply.answer),
         *reply.questionId, reply.questionType);

  auto inject = telemetry::Tracer().StartSpan("quorlane.answer.inject");
  inject.SetAttribute("session.id", m_ctx.sessionID);
  inject.SetAttribute("question.id", *reply.questionId);
  inject.SetAttribute("question.type", reply.questionType);
  inject.SetAttribute("answer.preview", reply.answer->substr(0, 80));
  // The lambdas capture this, so keys must not outlive the poller; the screen reads as an empty
  // string when capture-pane fails.
  KeySender keys{
      [this](const std::vector<std::string>& k) { tmuxSend(m_ctx, m_target, k); },
      m_options.pause,
      [this] {
        auto screen = m_ctx.tmuxCmd({"capture-pane", "-p", "-t", m_target});
        return screen && screen->ok() ? screen->out : std::string();
      },
  };
  InjectAnswer(reply, keys, inject);
  inject.End();
}

}  // namespace quorlane::relay
