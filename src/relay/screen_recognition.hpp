#pragma once
// Recognition of Claude Code's set-up and decision screens in a pane. A screen is recognised
// when it holds every marker text given for it, as exact, case-sensitive substrings. Some
// screens are answered at once with tmux keys (job mode only); others are forwarded to the
// service as questions for viewers, whose answers come back through the answer poller.
// Each answer and question happens at most once per relay connection.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::relay {

// "\x1b[...X" sequences (CSI with digits and semicolons) removed: what the pane shows.
std::string StripEscapes(std::string_view raw);

// prefix + the first 8 bytes of SHA-256(source) as 16 lower-case hex digits, so the same
// screen always yields the same question id.
std::string QuestionId(std::string_view prefix, std::string_view source);

// The Claude sign-in URL on a screen; "" when there is none. A URL that the terminal
// wrapped over several lines of paneWidth columns (0: unknown, the widest line counts) is
// joined first.
std::string ExtractOAuthURL(std::string_view plain, int paneWidth = 0);

// "This session is ... tokens" from a screen, or "Session too large".
std::string SessionSizeText(std::string_view plain);

// What recognition does to the world: keys to the pane's first pane, metadata posts to the
// service, pauses between keys. Tests record these instead.
struct ScreenActions {
  std::function<void(const std::string& key)> sendKey;  // failures are ignored
  std::function<Status(const std::string& json)> postMetadata;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<int()> paneWidth;  // columns of the pane, 0 when unknown; may be empty
  // The pane's screen now, without escape sequences ("" when it cannot be captured); may
  // be empty, then a menu answer is confirmed without looking.
  std::function<std::string()> capture;
};

// Accepts the menu on a plain screen: picks the first option that begins with "Yes" and
// says neither no nor exit, moves the selection there from the ❯ line, waits until the pane
// shows it selected and presses Enter. Returns the option's text; nothing when the screen
// has no such option or the selection never arrived there (no Enter was pressed, so the
// next look starts again from wherever the selection is).
std::optional<std::string> AcceptMenu(std::string_view plain, const ScreenActions& actions);

// The workspace-trust answer: accept the prompt's menu when allowedDir is empty or the
// screen, escape sequences removed, shows it. Returns true when the prompt was found and
// answered; false leaves it to the next check.
bool AnswerTrustPrompt(std::string_view screen, const std::string& sessionID,
                       const std::string& allowedDir, const ScreenActions& actions);

// The trust prompt is answered once per relay connection, by whichever of the watcher and
// the ttyd reader sees it first: a second answer would land on the next screen, the bypass
// warning, whose selected option exits.
class TrustPromptGate {
 public:
  // Answers unless it was answered or another answer is under way; true once answered.
  bool Check(std::string_view screen, const std::string& sessionID, const std::string& allowedDir,
             const ScreenActions& actions);

 private:
  std::mutex m_mu;
  bool m_answered = false;
};

// The recognitions on the plain screen, with the flags of one relay connection.
class ScreenRecognizer {
 public:
  ScreenRecognizer(std::string sessionID, bool jobMode, ScreenActions actions,
                   std::shared_ptr<TrustPromptGate> trust = nullptr)
      : m_sessionID(std::move(sessionID)),
        m_jobMode(jobMode),
        m_actions(std::move(actions)),
        m_trust(trust ? std::move(trust) : std::make_shared<TrustPromptGate>()) {}

  // The trust-prompt check of the watcher on the raw screen (job mode only).
  void CheckTrustPrompt(std::string_view raw, const std::string& allowedDir);
  // Every other recognition on the plain screen, in a fixed order.
  void Recognize(std::string_view plain);

  const std::string& postedOnboardingQuestionId() const { return m_postedOnboardingQuestionId; }
  const std::string& postedPaneQuestionId() const { return m_postedPaneQuestionId; }

 private:
  void postPaneQuestion(const std::string& idSource, const std::string& question,
                        const std::vector<std::string>& options);
  void oauthGate(std::string_view plain);
  void sessionSize(std::string_view plain);

  std::string m_sessionID;
  bool m_jobMode;
  ScreenActions m_actions;
  std::shared_ptr<TrustPromptGate> m_trust;
  bool m_trustAnsweredSnap = false;
  bool m_loginSuccessAnsweredSnap = false;
  bool m_securityNotesAnsweredSnap = false;
  bool m_bypassAnsweredSnap = false;
  bool m_themeAnsweredSnap = false;
  bool m_loginAnsweredSnap = false;
  std::string m_postedOnboardingQuestionId;
  std::string m_postedPaneQuestionId;
};

// The "zel_pane" metadata of a pane question and the "onboarding_external" one of the
// sign-in question; timestamp in Unix seconds.
std::string PaneQuestionJson(const std::string& sessionID, const std::string& questionId,
                             const std::string& question, const std::vector<std::string>& options,
                             long long timestamp);
std::string SignInQuestionJson(const std::string& sessionID, const std::string& questionId,
                               const std::string& actionUrl, long long timestamp);

}  // namespace quorlane::relay
