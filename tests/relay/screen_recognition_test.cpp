// Recognition of Claude Code's screens with recorded keys and posts in place of tmux and the
// service.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/screen_recognition.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using testing::ClaudeScreen;
using Strings = std::vector<std::string>;

// What recognition did: keys (a pause shows as "~<ms>") and the posted metadata.
struct Recorder {
  std::vector<std::string> keys;
  std::vector<Json> posts;
  bool failPosts = false;
  // What the pane shows when looked at again; none: answers are confirmed without looking.
  std::optional<std::string> screenNow;

  ScreenActions Actions() {
    ScreenActions actions{
        [this](const std::string& key) { keys.push_back(key); },
        [this](const std::string& json) -> Status {
          posts.push_back(Json::parse(json));
          if (failPosts) return Fail("Post \"http://x/api/lives/metadata\": connection refused");
          return Ok();
        },
        [this](std::chrono::milliseconds d) { keys.push_back("~" + std::to_string(d.count())); },
        [] { return 80; },
        {},
    };
    if (screenNow) actions.capture = [this] { return *screenNow; };
    return actions;
  }
};

TEST(ScreenTextTest, EscapesIdsAndExtraction) {
  EXPECT_EQ(StripEscapes("A\x1b[31mB\x1b[0m\x1b[1;32mC\x1b[K"), "ABC");
  // Only CSI sequences with digits and semicolons go; the rest of the screen stays byte for byte.
  EXPECT_EQ(StripEscapes("x\x1b[?25ly\xff"), "x\x1b[?25ly\xff");

  // SHA-256 of "" begins e3b0c44298fc1c14.
  EXPECT_EQ(QuestionId("zel-pane-", ""), "zel-pane-e3b0c44298fc1c14");
  EXPECT_EQ(QuestionId("onboarding-", "a").size(), std::string("onboarding-").size() + 16);
  EXPECT_NE(QuestionId("zel-pane-", "a"), QuestionId("zel-pane-", "b"));

  struct Case {
    std::string screen;
    int width;
    std::string url;
  };
  const std::string url =
      "https://claude.ai/oauth/"
      "authorize?code=true&client_id=9d1c250a&redirect_uri=https%3A%2F%2Fconsole.example%2Fcb&"
      "state=xyz";
  // The URL as a 40-column terminal wraps it, over three lines.
  const std::string wrapped =
      "https://claude.ai/oauth/"
      "authorize?code=t\nrue&client_id=9d1c250a&redirect_uri=http\ns%3A%2F%2Fconsole.example%2Fcb&"
      "state=xyz";
  const std::vector<Case> urls = {
      {"Browser didn't open? Use the url below:\n" + wrapped + "\n\nPaste code here if prompted >",
       40, url},
      // Without the pane's width the widest line stands in for it.
      {"Browser didn't open? Use the url below:\n" + wrapped + "\n\nPaste code here >", 0, url},
      // A URL line narrower than the pane is not glued to the text below it.
      {"https://claude.ai/oauth/authorize?a=1\nPaste code here >", 80,
       "https://claude.ai/oauth/authorize?a=1"},
      {"go to http://localhost:9/oauth/authorize?x=1 then Paste code here", 80,
       "http://localhost:9/oauth/authorize?x=1"},
      {"Paste code here, see claude.ai/oauth/authorize", 80, ""},
  };
  for (const auto& c : urls) EXPECT_EQ(ExtractOAuthURL(c.screen, c.width), c.url) << c.screen;

  EXPECT_EQ(SessionSizeText("x\nThis session is 1.2M tokens (too large)\nmore tokens\n"),
            "This session is 1.2M tokens");
  EXPECT_EQ(SessionSizeText("This session is\nhuge tokens"), "Session too large");
}

TEST(ScreenRecognizerTest, AnswersAndQuestionsByScreen) {
  struct Case {
    std::string name, screen;
    bool jobMode;
    std::vector<std::string> keys;
    std::vector<std::string> subtypes;
    std::size_t options = 0;  // of the first post
  };
  const std::vector<Case> cases = {
      {"login done", "Login successful. Press Enter to continue", true, {"Enter"}, {}},
      {"login done outside jobs", "Login successful. Press Enter to continue", false, {}, {}},
      {"security notes", "Security notes:\n 1. ...\nPress Enter to continue…", true, {"Enter"}, {}},
      {"bypass", ClaudeScreen("bypass_warning.txt"), true, {"Down", "~100", "Enter"}, {}},
      {"bypass, older numbered layout",
       "WARNING: Bypass Permissions mode\n ❯ 1. Yes, I accept\n   2. No, exit",
       true,
       {"Enter"},
       {}},
      {"bypass outside jobs", ClaudeScreen("bypass_warning.txt"), false, {}, {}},
      {"theme", "Choose the text style that looks best", true, {}, {"zel_pane"}, 7},
      {"login method",
       "Select login method:\n 1. Claude account with subscription",
       true,
       {},
       {"zel_pane"},
       3},
      {"login method without subscription", "Select login method:\n 1. Console", true, {}, {}},
      {"sign-in code",
       "https://claude.ai/oauth/authorize?code=true\nPaste code here if prompted >",
       true,
       {},
       {"onboarding_external"}},
      {"session size in any mode",
       "This session is 2.1M tokens\n Resume from summary\n Resume full session as-is",
       false,
       {},
       {"zel_pane"},
       2},
      {"plain prompt", "> try \"fix lint errors\"", true, {}, {}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    ScreenRecognizer recognizer("s1", c.jobMode, rec.Actions());
    ::testing::internal::CaptureStdout();
    recognizer.Recognize(c.screen);
    recognizer.Recognize(c.screen);  // a second look at the same screen does nothing more
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.keys, c.keys) << c.name;
    std::vector<std::string> subtypes;
    for (const auto& p : rec.posts) {
      subtypes.push_back(JsonStr(p, "subtype"));
      EXPECT_EQ(JsonStr(p, "sessionId"), "s1") << c.name;
      EXPECT_EQ(JsonStr(p, "type"), "metadata") << c.name;
      EXPECT_GT(JsonInt(p, "timestamp"), 1700000000) << c.name;
    }
    EXPECT_EQ(subtypes, c.subtypes) << c.name;
    if (c.options > 0 && !rec.posts.empty()) {
      EXPECT_EQ(rec.posts[0]["options"].size(), c.options) << c.name;
      EXPECT_TRUE(StartsWith(JsonStr(rec.posts[0], "paneQuestionId"), "zel-pane-")) << c.name;
    }
  }
}

TEST(ScreenRecognizerTest, SessionSizeQuestionIsStableAndRetriedOnlyAfterFailure) {
  const std::string screen =
      "This session is 2.1M tokens\n> Resume from summary\n  Resume full session as-is\n";
  Recorder failing;
  failing.failPosts = true;
  ScreenRecognizer first("s1", false, failing.Actions());
  first.Recognize(screen);
  first.Recognize(screen);  // the failed post is made again
  ASSERT_EQ(failing.posts.size(), 2u);
  EXPECT_TRUE(first.postedPaneQuestionId().empty());

  Recorder ok;
  ScreenRecognizer second("s1", false, ok.Actions());
  second.Recognize(screen);
  second.Recognize(screen);
  ASSERT_EQ(ok.posts.size(), 1u);
  const Json& post = ok.posts[0];
  EXPECT_EQ(JsonStr(post, "question"), "This session is 2.1M tokens — how should Claude continue?");
  EXPECT_EQ(post["options"], Json({"Resume from summary", "Resume full session as-is"}));
  // The same session and screen give the same id on another connection; another session not.
  EXPECT_EQ(JsonStr(post, "paneQuestionId"), JsonStr(failing.posts[0], "paneQuestionId"));
  EXPECT_EQ(second.postedPaneQuestionId(), JsonStr(post, "paneQuestionId"));
  Recorder other;
  ScreenRecognizer third("s2", false, other.Actions());
  third.Recognize(screen);
  EXPECT_NE(JsonStr(other.posts.at(0), "paneQuestionId"), JsonStr(post, "paneQuestionId"));
}

TEST(ScreenRecognizerTest, FailedPostsRepeatOnlyForTheSignInCode) {
  const std::string theme = "Choose the text style that looks best with your terminal";
  const std::string signIn = "https://claude.ai/oauth/authorize?a=1\nPaste code here >";
  Recorder rec;
  rec.failPosts = true;
  ScreenRecognizer recognizer("s1", true, rec.Actions());
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    recognizer.Recognize(theme);
    recognizer.Recognize(signIn);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> subtypes;
  for (const auto& p : rec.posts) subtypes.push_back(JsonStr(p, "subtype"));
  EXPECT_EQ(subtypes,
            (std::vector<std::string>{"zel_pane", "onboarding_external", "onboarding_external"}));
  const Json& q = rec.posts[1];
  EXPECT_EQ(JsonStr(q, "actionUrl"), "https://claude.ai/oauth/authorize?a=1");
  EXPECT_EQ(JsonStr(q, "question"), "Sign in to Claude Code to continue");
  EXPECT_EQ(JsonStr(q, "provider"), "claude-subscription");
  EXPECT_EQ(JsonStr(q, "questionId"),
            QuestionId("onboarding-", "onboarding-oauth:s1:https://claude.ai/oauth/authorize?a=1"));
  // The job runner is told about the sign-in each time, posted or not.
  EXPECT_EQ(out, std::string("[onboarding-prompt] kind=oauth provider=claude-subscription "
                             "questionId=") +
                     JsonStr(q, "questionId") + " url=https://claude.ai/oauth/authorize?a=1\n" +
                     "[onboarding-prompt] kind=oauth provider=claude-subscription questionId=" +
                     JsonStr(q, "questionId") + " url=https://claude.ai/oauth/authorize?a=1\n");
}

TEST(ScreenRecognizerTest, TrustPromptAnsweredOnlyInJobsAndForTheAllowedDirectory) {
  // The real prompt shows the folder in bold: the raw screen has an escape sequence right
  // before the path.
  const std::string raw = ClaudeScreen("trust_prompt.ansi");
  ASSERT_NE(raw.find("\x1b[1m/tmp/jobs-cap/proj"), std::string::npos);
  const Strings accept = {"Down", "~100", "Enter"};
  struct Case {
    std::string name, screen;
    bool jobMode;
    std::string allowed;
    Strings keys;
    // The pane once the selection moved: the prompt with "Yes, I trust this folder" selected.
    std::string after = StripEscapes(ClaudeScreen("trust_prompt_selected_yes.ansi"));
  };
  const std::string older =
      "Quick safety check: /work/project\n ❯ 1. Yes, proceed\n   2. No, exit\n";
  const std::vector<Case> cases = {
      {"no allowed directory", raw, true, "", accept},
      {"allowed directory shown in bold", raw, true, "/tmp/jobs-cap/proj", accept},
      {"allowed directory, plain screen", ClaudeScreen("trust_prompt.txt"), true,
       "/tmp/jobs-cap/proj", accept},
      {"parent of the shown directory", raw, true, "/tmp/jobs-cap", accept},
      // Not answered, so every check looks again.
      {"other directory", raw, true, "/srv/other", {}},
      {"outside jobs", raw, false, "", {}},
      // Substrings of another path are not that path.
      {"longer directory name", raw, true, "/tmp/jobs-cap/pro", {}},
      {"same name elsewhere", raw, true, "/proj", {}},
      {"older numbered layout", older, true, "/work/project", {"Enter"}, older},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.screenNow = c.after;
    ScreenRecognizer recognizer("s1", c.jobMode, rec.Actions());
    for (int i = 0; i < 3; ++i) recognizer.CheckTrustPrompt(c.screen, c.allowed);
    EXPECT_EQ(rec.keys, c.keys) << c.name;
  }
  Recorder rec;
  EXPECT_FALSE(AnswerTrustPrompt("> ready", "s1", "", rec.Actions()));
  EXPECT_TRUE(rec.keys.empty());
}

TEST(ScreenRecognizerTest, MenuIsConfirmedOnlyOnceTheSelectionShows) {
  const std::string prompt = ClaudeScreen("trust_prompt.txt");
  // The pane still shows "No, exit" selected: Enter there would end Claude Code.
  Recorder stuck;
  stuck.screenNow = prompt;
  EXPECT_FALSE(AcceptMenu(prompt, stuck.Actions()));
  EXPECT_EQ(std::count(stuck.keys.begin(), stuck.keys.end(), "Enter"), 0);
  EXPECT_EQ(stuck.keys.front(), "Down");

  // A screen without a menu to accept gets no keys at all.
  for (const std::string& screen : {std::string("Quick safety check\n ❯ No, exit\n"),
                                   StripEscapes(ClaudeScreen("prompt.ansi"))}) {
    Recorder none;
    EXPECT_FALSE(AcceptMenu(screen, none.Actions()));
    EXPECT_TRUE(none.keys.empty());
  }
}

TEST(ScreenRecognizerTest, WatcherAndTtydReaderAnswerTheTrustPromptOnce) {
  // Both look at the same prompt; a second Down and Enter would reach the bypass warning.
  auto gate = std::make_shared<TrustPromptGate>();
  Recorder rec;
  rec.screenNow = StripEscapes(ClaudeScreen("trust_prompt_selected_yes.ansi"));
  ScreenRecognizer watcher("s1", true, rec.Actions(), gate);
  const std::string raw = ClaudeScreen("trust_prompt.ansi");
  EXPECT_TRUE(gate->Check(ClaudeScreen("trust_prompt.txt"), "s1", "", rec.Actions()));
  watcher.CheckTrustPrompt(raw, "");
  EXPECT_TRUE(gate->Check(ClaudeScreen("trust_prompt.txt"), "s1", "", rec.Actions()));
  EXPECT_EQ(rec.keys, (Strings{"Down", "~100", "Enter"}));
}

}  // namespace
}  // namespace quorlane::relay
