/*
 * Reads stripped pane screens and acts on the ones it knows by their marker text. Some are
 * answered in the pane with Enter or by accepting a menu; others are posted to the service as
 * metadata questions whose ids come from hashing a source string. Most screens are handled in job
 * mode only, and each is handled once per recognizer through a latched flag or a posted id. The
 * workspace trust prompt goes through a TrustPromptGate shared between threads, which answers it
 * only when the allowed directory appears on the screen.
 */
#include "relay/screen_recognition.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/keyboard.hpp"
#include "relay/menu.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::relay {

using core::Debugf;

namespace {

// Screens are bytes, not necessarily valid UTF-8: match them as Latin-1 so every byte is one
// character and a broken sequence cannot hide a marker.
RE2::Options byteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& escapeRE() {
  // Removes only CSI sequences whose parameters are digits and semicolons ending in a letter, such
  // as colours and cursor moves. A sequence like ESC[?25l stays in the text.
  static const RE2 re("\\x1b\\[[0-9;]*[a-zA-Z]", byteOptions());
  return re;
}

const RE2& oauthRE() {
  // Captures from http or https up to the first whitespace, and only if "oauth/authorize?" is
  // followed by at least one more non-space byte.
  static const RE2 re("(https?://[^\\s]+oauth/authorize\\?\\S+)", byteOptions());
  return re;
}

const RE2& sessionSizeRE() {
  // Stays within one line; being greedy, it runs to the last "tokens" on that line.
  static const RE2 re("(This session is [^\\n]+tokens)", byteOptions());
  return re;
}

bool containsAll(std::string_view screen, std::initializer_list<std::string_view> markers) {
  for (auto m : markers) {
    if (screen.find(m) == std::string_view::npos) return false;
  }
  return true;
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Columns a line takes on the terminal; bytes that are not UTF-8 count one each.
std::size_t displayWidth(std::string_view line) {
  // utf8proc_iterate returns a non-positive count for a broken sequence, which is then counted as
  // one column per byte. Negative widths from utf8proc_charwidth count as 0.
  std::size_t width = 0;
  std::size_t at = 0;
  while (at < line.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + at),
                              static_cast<utf8proc_ssize_t>(line.size() - at), &cp);
    if (n <= 0) {
      ++width;
      ++at;
      continue;
    }
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
    at += static_cast<std::size_t>(n);
  }
  return width;
}

bool pathByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
         c == '-' || c == '~';
}

// Whether the screen names dir or a path inside it. A bare substring test would let an
// allowed "/work/proj" trust "/work/project-x" or "/tmp/work/proj" as well.
bool showsPathWithin(std::string_view screen, const std::string& dir) {
  // Precondition: dir is not empty, since dir.back() is read; the caller checks. Each occurrence
  // is tried, overlapping ones included. With dir "/work/proj": "/work/project-x" fails because
  // 'e' continues the path, and "/tmp/work/proj" fails because 'p' precedes it. "/work/proj/src"
  // passes on the '/', and "/work/proj." at the end of a sentence passes because the dot is not
  // followed by a path byte.
  for (auto at = screen.find(dir); at != std::string_view::npos; at = screen.find(dir, at + 1)) {
    const std::size_t end = at + dir.size();
    const bool startsPath = at == 0 || !pathByte(screen[at - 1]);
    const bool endsPath =
        end == screen.size() || dir.back() == '/' || screen[end] == '/' || !pathByte(screen[end]) ||
        (screen[end] == '.' && (end + 1 == screen.size() || !pathByte(screen[end + 1])));
    if (startsPath && endsPath) return true;
  }
  return false;
}

constexpr const char* kQuickSafetyCheck = "Quick safety check";

constexpr const char* kPressEnter = "Press Enter to continue";

const std::vector<std::string>& themeOptions() {
  static const std::vector<std::string> options = {
      "Auto (match terminal)",
      "Dark mode",
      "Light mode",
      "Dark mode (colorblind-friendly)",
      "Light mode (colorblind-friendly)",
      "Dark mode (ANSI colors only)",
      "Light mode (ANSI colors only)",
  };
  return options;
}

const std::vector<std::string>& loginOptions() {
  static const std::vector<std::string> options = {
      "Claude account with subscription",
      "Anthropic Console account",
      "3rd-party platform",
  };
  return options;
}

}  // namespace

std::string StripEscapes(std::string_view raw) {
  std::string plain(raw);
  RE2::GlobalReplace(&plain, escapeRE(), "");
  return plain;
}

// The same source always gives the same id, 16 hex digits of SHA-256 after the prefix, so a screen
// posted again keeps its question id.
std::string QuestionId(std::string_view prefix, std::string_view source) {
  return std::string(prefix) + Sha256Hex(source).substr(0, 16);
}

std::string ExtractOAuthURL(std::string_view plain, int paneWidth) {
  // The terminal wraps a long URL at the pane's width, so every line of it but the last
  // fills the pane. Only those line feeds go: removing all of them would glue the next line
  // of text ("Paste code here") onto the URL's end. Without the width, the widest line on
  // the screen stands in for it.
  const std::vector<std::string> lines = Split(plain, '\n');
  std::vector<std::size_t> widths;
  std::size_t widest = 0;
  for (const auto& line : lines) {
    widths.push_back(displayWidth(line));
    widest = std::max(widest, widths.back());
  }
  if (paneWidth > 0) widest = static_cast<std::size_t>(paneWidth);
  std::string joined;
  joined.reserve(plain.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    joined += lines[i];
    // With width 80 and line widths 80, 80 and 23, the first two lines are glued to the next one
    // and the third keeps its line feed. Empty lines always keep theirs, even when every line is
    // empty and widest is 0.
    if (i + 1 < lines.size() && (widths[i] == 0 || widths[i] < widest)) joined += '\n';
  }
  std::string url;
  // An empty string when no sign-in URL is found in the joined text.
  if (!RE2::PartialMatch(joined, oauthRE(), &url)) return "";
  return url;
}

std::string SessionSizeText(std::string_view plain) {
  std::string match;
  // Fallback question text when the size line is not on the screen.
  if (!RE2::PartialMatch(plain, sessionSizeRE(), &match)) return "Session too large";
  return match;
}

std::string PaneQuestionJson(const std::string& sessionID, const std::string& questionId,
                             const std::string& question, const std::vector<std::string>& options,
                             long long timestamp) {
  Json j;
  j["sessionId"] = sessionID;
  j["type"] = "metadata";
  j["subtype"] = "zel_pane";
  j["paneQuestionId"] = questionId;
  j["question"] = question;
  j["options"] = options;
  j["timestamp"] = timestamp;
  return DumpJson(j);
}

std::string SignInQuestionJson(const std::string& sessionID, const std::string& questionId,
                               const std::string& actionUrl, long long timestamp) {
  Json j;
  j["sessionId"] = sessionID;
  j["type"] = "metadata";
  j["subtype"] = "onboarding_external";
  j["questionId"] = questionId;
  j["question"] = "Sign in to Claude Code to continue";
  j["actionUrl"] = actionUrl;
  j["actionLabel"] = "Open sign-in URL";
  j["answerLabel"] = "Paste the code from the browser";
  j["provider"] = "claude-subscription";
  j["timestamp"] = timestamp;
  return DumpJson(j);
}

// Returns the option's text only when Enter was pressed. PickOption checks the screen through
// actions.capture; if no capture function is set, it confirms without looking.
std::optional<std::string> AcceptMenu(std::string_view plain, const ScreenActions& actions) {
  const auto menu = ParseMenu(plain);
  if (!menu) return std::nullopt;
  const auto target = AcceptingOption(*menu);
  if (!target) return std::nullopt;
  if (!PickOption(*menu, *target, MenuKeys{actions.sendKey, actions.pause, actions.capture})) {
    return std::nullopt;
  }
  return menu->options[*target];
}

bool AnswerTrustPrompt(std::string_view screen, const std::string& sessionID,
                       const std::string& allowedDir, const ScreenActions& actions) {
  // Claude Code styles the path (bold, colour): match the text the pane shows.
  const std::string plain = StripEscapes(screen);
  // Screens that are not the trust prompt return before any span is made.
  if (plain.find(kQuickSafetyCheck) == std::string::npos) return false;
  auto span = telemetry::Tracer().StartSpan(
      "quorlane.trust_prompt", telemetry::ContextFromTraceparent(Getenv("TRACEPARENT")));
  span.SetAttribute("session.id", sessionID);
  span.SetAttribute("allowed_dir", allowedDir);
  bool answered = false;
  // An empty allowed directory accepts the prompt whatever path it shows.
  if (allowedDir.empty() || showsPathWithin(plain, allowedDir)) {
    if (auto option = AcceptMenu(plain, actions)) {
      answered = true;
      span.SetAttribute("answer.option", *option);
      Debugf("[broadcast] auto-answered workspace trust prompt with {} (allowedDir={})",
             Quote(*option), Quote(allowedDir));
    } else {
      Debugf("[broadcast] trust prompt shows no option to accept yet — not answered");
    }
  } else {
    Debugf("[broadcast] trust prompt path does not match allowed dir {} — not auto-answering",
           Quote(allowedDir));
  }
  span.SetAttribute("auto_answered", answered);
  span.End();
  return answered;
}

bool TrustPromptGate::Check(std::string_view screen, const std::string& sessionID,
                            const std::string& allowedDir, const ScreenActions& actions) {
  // try_to_lock: while the other thread of the connection is checking, this call returns false at
  // once instead of waiting. The caller looks again on a later screen, and once m_answered is set
  // it stays set.
  std::unique_lock lock(m_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!m_answered) m_answered = AnswerTrustPrompt(screen, sessionID, allowedDir, actions);
  return m_answered;
}

void ScreenRecognizer::CheckTrustPrompt(std::string_view raw, const std::string& allowedDir) {
  // A local copy of the gate's answer, so once answered no later step takes the gate's lock.
  if (!m_jobMode || m_trustAnsweredSnap) return;
  if (m_trust->Check(raw, m_sessionID, allowedDir, m_actions)) m_trustAnsweredSnap = true;
}

void ScreenRecognizer::Recognize(std::string_view plain) {
  if (m_jobMode) {
    // Enter is sent once and the flag latched, whether or not the keypress reached the pane.
    if (!m_loginSuccessAnsweredSnap && containsAll(plain, {"Login successful", kPressEnter})) {
      m_actions.sendKey("Enter");
      Debugf("[broadcast] auto-answered post-OAuth login-successful screen");
      m_loginSuccessAnsweredSnap = true;
    }
    if (!m_securityNotesAnsweredSnap && containsAll(plain, {"Security notes", kPressEnter})) {
      m_actions.sendKey("Enter");
      Debugf("[broadcast] auto-answered security-notes screen");
      m_securityNotesAnsweredSnap = true;
    }
    // Latched only when a menu option was actually accepted, so a half-drawn menu is tried again
    // on later screens.
    if (!m_bypassAnsweredSnap && containsAll(plain, {"Bypass Permissions mode", "Yes, I accept"})) {
      if (auto option = AcceptMenu(plain, m_actions)) {
        Debugf("[broadcast] auto-answered bypass-permissions warning with {}", Quote(*option));
        m_bypassAnsweredSnap = true;
      }
    }
    // Latched after the post is attempted; postPaneQuestion only logs a failure, so a failed post
    // is not retried.
    if (!m_themeAnsweredSnap && containsAll(plain, {"Choose the text style"})) {
      postPaneQuestion("onboarding-theme:" + m_sessionID, "Choose terminal theme for Claude Code",
                       themeOptions());
      m_themeAnsweredSnap = true;
    }
    if (!m_loginAnsweredSnap && containsAll(plain, {"Select login method:", "subscription"})) {
      postPaneQuestion("onboarding-login:" + m_sessionID, "Choose Claude Code login method",
                       loginOptions());
      m_loginAnsweredSnap = true;
    }
    // Retried on every screen until a post succeeds, and the onboarding line on standard output is
    // written on each try.
    if (m_postedOnboardingQuestionId.empty() &&
        containsAll(plain, {"Paste code here", "oauth/authorize"})) {
      oauthGate(plain);
    }
  }
  // Checked in every mode, not just job mode, and retried until a post succeeds.
  if (m_postedPaneQuestionId.empty() &&
      containsAll(plain, {"Resume from summary", "Resume full session"})) {
    sessionSize(plain);
  }
}

void ScreenRecognizer::postPaneQuestion(const std::string& idSource, const std::string& question,
                                        const std::vector<std::string>& options) {
  const std::string id = QuestionId("zel-pane-", idSource);
  auto posted =
      m_actions.postMetadata(PaneQuestionJson(m_sessionID, id, question, options, nowSeconds()));
  if (!posted) {
    Debugf("[broadcast] zel_pane post error: {}", posted.error().message);
    return;
  }
  Debugf("[broadcast] zel_pane posted paneQuestionId={} question={}", id, Quote(question));
}

void ScreenRecognizer::oauthGate(std::string_view plain) {
  // Width 0 when the actions have no paneWidth, which makes ExtractOAuthURL use the widest line
  // instead.
  const std::string url = ExtractOAuthURL(plain, m_actions.paneWidth ? m_actions.paneWidth() : 0);
  if (url.empty()) Debugf("[broadcast] OAuth gate detected but URL extraction failed");
  // The URL is part of the id source, so a new sign-in URL gives a new question id. An empty URL
  // is still posted.
  const std::string id = QuestionId("onboarding-", "onboarding-oauth:" + m_sessionID + ":" + url);
  auto posted = m_actions.postMetadata(SignInQuestionJson(m_sessionID, id, url, nowSeconds()));
  if (!posted) {
    Debugf("[broadcast] onboarding_external metadata post error: {}", posted.error().message);
  } else {
    m_postedOnboardingQuestionId = id;
    Debugf("[broadcast] onboarding_external posted questionId={} url={}", id, url);
  }
  // A job runner watching our output picks the sign-in link up from this line.
  std::fputs(fmt::format("[onboarding-prompt] kind=oauth provider=claude-subscription "
                         "questionId={} url={}\n",
                         id, url)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

void ScreenRecognizer::sessionSize(std::string_view plain) {
  const std::string match = SessionSizeText(plain);
  // The size text is part of the id source, so a different session size gives a different
  // question.
  const std::string id = QuestionId("zel-pane-", "session-size:" + m_sessionID + ":" + match);
  auto posted = m_actions.postMetadata(
      PaneQuestionJson(m_sessionID, id, match + " — how should Claude continue?",
                       {"Resume from summary", "Resume full session as-is"}, nowSeconds()));
  if (!posted) {
    Debugf("[broadcast] zel_pane metadata post error: {}", posted.error().message);
    return;
  }
  m_postedPaneQuestionId = id;
  Debugf("[broadcast] zel_pane posted paneQuestionId={}", id);
}

}  // namespace quorlane::relay
