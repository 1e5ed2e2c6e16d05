// Viewers' answers: the keys each kind of question gets, and the poller against the service
// stand-in typing into a scriptable claude on a private tmux server.

#include <gtest/gtest.h>

#include <thread>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/answers.hpp"
#include "relay/screen_recognition.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;
using testing::ClaudeScreen;
using testing::MenuPane;

// The keys of one injection: each send-keys call joined by blanks; pauses are left out.
std::vector<std::string> keysFor(const Json& reply) {
  std::vector<std::string> keys;
  KeySender sender{[&](const std::vector<std::string>& k) { keys.push_back(Join(k, " ")); },
                   [](std::chrono::milliseconds) {}, {}};
  telemetry::Span span;
  InjectAnswer(ParsePendingAnswer(DumpJson(reply)), sender, span);
  return keys;
}

TEST(AnswerInjectionTest, KeysByQuestionKind) {
  struct Case {
    std::string name;
    Json reply;
    std::string keys;
  };
  const Json abcd = {"A", "B", "C", "D"};
  const std::vector<Case> cases = {
      {"sign-in code typed",
       {{"questionType", "onboarding_external"}, {"answer", "abc#def"}},
       "-l -- abc#def Enter"},
      {"empty answer", {{"questionType", "onboarding_external"}, {"answer", ""}}, "-l --  Enter"},
      {"multi-select B and D",
       {{"questionType", "tool"}, {"options", abcd}, {"multiSelect", true}, {"answer", "b | D"}},
       "Down Enter Down Down Enter Down Down Enter"},
      {"multi-select nothing",
       {{"questionType", "tool"}, {"options", abcd}, {"multiSelect", true}, {"answer", "E"}},
       "Down Down Down Down Down Enter"},
      {"single choice third",
       {{"questionType", "AskUserQuestion"}, {"options", abcd}, {"answer", "C"}},
       "Down Down Enter"},
      {"single choice unknown",
       {{"questionType", "tool"}, {"options", abcd}, {"answer", "?"}},
       "Enter"},
      {"free text", {{"questionType", "tool"}, {"answer", "use main"}}, "-l -- use main Enter"},
      {"two parts",
       {{"questionType", "tool"},
        {"answer", "ignored"},
        {"subQuestions",
         {{{"toolUseId", "t1"}, {"options", {"X", "Y"}}, {"resolvedAnswer", "y"}},
          {{"toolUseId", "t2"},
           {"options", {"P", "Q", "R"}},
           {"multiSelect", true},
           {"resolvedAnswer", "P | R"}}}}},
       "Down Enter Enter Down Down Enter Tab Enter"},
      {"unresolved parts",
       {{"questionType", "tool"},
        {"subQuestions",
         {{{"options", {"X", "Y"}}, {"resolvedAnswer", nullptr}},
          {{"options", {"P"}}, {"multiSelect", true}}}}},
       "Enter Tab Enter"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(keysFor(c.reply), " "), c.keys) << c.name;
}

TEST(AnswerInjectionTest, MenuAnswersPickTheOptionByItsTextOnTheScreen) {
  struct Case {
    std::string name, screen;
    Json reply;
    std::string keys;
    std::optional<std::string> chosen;
  };
  // Today's dialog: "3" would be "Yes, and switch to auto mode", and a digit chooses at once.
  const std::string permission = ClaudeScreen("permission_dialog.txt");
  const std::string theme =
      " Choose the text style\n ❯ 1. Dark mode ✔\n   2. Light mode\n   3. Dark mode "
      "(colorblind-friendly)\n";
  const Json themes = {"Auto (match terminal)", "Dark mode", "Light mode",
                       "Dark mode (colorblind-friendly)"};
  const std::vector<Case> cases = {
      {"permission denied",
       permission,
       {{"questionType", "permission"}, {"answer", "No"}},
       "Down Down Down Enter",
       "No"},
      {"permission deny, raw screen",
       StripEscapes(ClaudeScreen("permission_dialog.ansi")),
       {{"questionType", "permission"}, {"answer", "deny"}},
       "Down Down Down Enter",
       "No"},
      {"permission allowed",
       permission,
       {{"questionType", "permission"}, {"answer", "Allow once"}},
       "Enter",
       "Yes"},
      {"pane option by its text",
       theme,
       {{"questionType", "zel_pane"}, {"options", themes}, {"answer", "light MODE"}},
       "Down Enter",
       "Light mode"},
      {"pane option with a mark after it",
       theme,
       {{"questionType", "zel_pane"}, {"options", themes}, {"answer", "Dark mode"}},
       "Enter",
       "Dark mode ✔"},
      {"pane option by place",
       " ❯ 1. A\n   2. B\n   3. C\n",
       {{"questionType", "zel_pane"}, {"options", {"x", "y", "z"}}, {"answer", "Z"}},
       "Down Down Enter",
       "C"},
      {"pane option unknown",
       " ❯ 1. A\n   2. B\n",
       {{"questionType", "zel_pane"}, {"options", {"A", "B"}}, {"answer", "?"}},
       "Enter",
       "A"},
      // The real question: counted Down presses from its first option still land.
      {"question, third option",
       ClaudeScreen("question.txt"),
       {{"questionType", "AskUserQuestion"},
        {"options", {"Red", "Blue", "Green"}},
        {"answer", "green"}},
       "Down Down Enter",
       "Green"},
  };
  for (const auto& c : cases) {
    MenuPane pane(c.screen);
    KeySender sender{[&](const std::vector<std::string>& k) { pane.Press(Join(k, " ")); },
                     [](std::chrono::milliseconds) {}, [&] { return pane.Screen(); }};
    telemetry::Span span;
    InjectAnswer(ParsePendingAnswer(DumpJson(c.reply)), sender, span);
    EXPECT_EQ(Join(pane.keys, " "), c.keys) << c.name;
    EXPECT_EQ(pane.chosen, c.chosen) << c.name;
  }

  // Without a menu on the pane nothing is typed: the keys would become a prompt to the agent.
  for (const Json& reply :
       {Json{{"questionType", "permission"}, {"answer", "No"}},
        Json{{"questionType", "zel_pane"}, {"options", {"A"}}, {"answer", "A"}}}) {
    std::vector<std::string> keys;
    KeySender sender{[&](const std::vector<std::string>& k) { keys.push_back(Join(k, " ")); },
                     [](std::chrono::milliseconds) {},
                     [] { return StripEscapes(ClaudeScreen("prompt.ansi")); }};
    telemetry::Span span;
    InjectAnswer(ParsePendingAnswer(DumpJson(reply)), sender, span);
    EXPECT_TRUE(keys.empty()) << reply.dump();
  }
}

TEST(AnswerInjectionTest, TypedAnswersKeepTheirWordsApartButPressNoKeysOfTheirOwn) {
  struct Case {
    std::string name;
    Json reply;
    std::string typed;  // the text of the one send-keys -l call before Enter
  };
  const std::vector<Case> cases = {
      // Claude Code's input takes a line feed as a new line without submitting.
      {"free text over lines",
       {{"questionType", "tool"}, {"answer", "line one\nline two\r\nline three\rfour"}},
       "line one\nline two\nline three\nfour"},
      {"sign-in code field takes one line",
       {{"questionType", "onboarding_external"}, {"answer", "line one\nline two"}},
       "line one line two"},
      {"pasted code with a trailing break",
       {{"questionType", "onboarding_external"}, {"answer", "ab#c\r\n"}},
       "ab#c"},
      // ESC or C-c inside an answer would act on the terminal beyond the question.
      {"control characters",
       {{"questionType", "onboarding_external"}, {"answer", "code\x1b[A\x03\t!"}},
       "code[A !"},
      {"only breaks", {{"questionType", "tool"}, {"answer", "\n\r\n"}}, ""},
  };
  for (const auto& c : cases) {
    const auto keys = keysFor(c.reply);
    ASSERT_EQ(keys.size(), 2u) << c.name;
    EXPECT_EQ(keys[0], "-l -- " + c.typed) << c.name;
    EXPECT_EQ(keys[1], "Enter") << c.name;
  }
  // The length reported is that of the text typed.
  EXPECT_EQ(TypedText("line one\r\nline two\n", false).size(),
            std::string("line one line two").size());
}

TEST(AnswerInjectionTest, RepliesAreReadLeniently) {
  auto reply = ParsePendingAnswer(
      R"({"questionId":7,"answer":null,"options":["a",1],"multiSelect":"yes","subQuestions":[3]})");
  EXPECT_FALSE(reply.questionId);
  EXPECT_FALSE(reply.answer);
  EXPECT_EQ(reply.options, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(reply.multiSelect);
  EXPECT_EQ(reply.subQuestions.size(), 1u);
  EXPECT_FALSE(ParsePendingAnswer("<html>").questionId);
  EXPECT_EQ(ParsePendingAnswer(R"({"questionId":"q","answer":""})").answer, "");

  EXPECT_TRUE(EqualFold("ÉCOLE Dark", "école dark"));
  EXPECT_FALSE(EqualFold("Dark", "Dark mode"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_EQ(NormaliseQuestionType("AskUserQuestion"), "tool");
  EXPECT_EQ(NormaliseQuestionType("zel_pane"), "zel_pane");
}

class AnswerPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A menu on the screen for the permission and pane answers to pick from.
    const std::string command =
        "QUORLANE_FAKE_CLAUDE_LOG=" + keyLog.file("keys.log") + " QUORLANE_FAKE_CLAUDE_SCREEN=" +
        ShellQuote("Claude Code stand-in\n Do you want to proceed?\n ❯ 1. Yes\n   2. No\n") +
        " exec " + testing::FakeClaudePath();
    ASSERT_TRUE(tmux.NewSession("quorlane-s1", command));
    ASSERT_EQ(tmux.Tmux({"rename-window", "-t", "quorlane-s1:0", "main"}).exit_code, 0);
    ASSERT_TRUE(tmux.WaitForText("quorlane-s1:main", "Claude Code stand-in"));
    // The stand-in switches its terminal to raw after drawing the screen.
    std::this_thread::sleep_for(200ms);
    ctx = testing::LocalContext(service.host(), done.get_token(), /*jobMode=*/true);
  }

  void Offer(const Json& reply) {
    service.Script("pending-answer", {{"sessionId", "s1"}, {"reply", reply}});
  }

  // The hex bytes claude received, in order, once count of them arrived.
  std::vector<std::string> WaitForKeys(std::size_t count) {
    std::vector<std::string> keys;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      keys = testing::KeysTyped(keyLog.file("keys.log"));
      if (keys.size() >= count) break;
    }
    return keys;
  }

  testing::TempDir keyLog;
  testing::PrivateTmux tmux;
  testing::ServiceProcess service;
  std::stop_source done;
  RelayContext ctx;
  PollerOptions options{.interval = 50ms, .requestTimeout = 2s, .pause = {}};
};

TEST_F(AnswerPollerTest, InjectsEachQuestionOnceIntoThePane) {
  AnswerPoller poller(ctx, options);
  poller.PollOnce();  // nothing pending
  Offer({{"questionId", "perm-1"}, {"questionType", "permission"}, {"answer", "Allow once"}});
  poller.PollOnce();
  poller.PollOnce();  // the service still offers it: not typed again
  Offer({{"questionId", "zel-pane-1"},
         {"questionType", "zel_pane"},
         {"options", {"Yes", "No"}},
         {"answer", "yes"}});
  poller.PollOnce();
  Offer({{"questionId", "q3"}, {"questionType", "tool"}, {"options", {"A", "B"}}, {"answer", "B"}});
  poller.PollOnce();
  // Enter on "Yes" (already selected) twice, then Down (ESC [ B) Enter.
  const std::vector<std::string> want = {"0d", "0d", "1b", "5b", "42", "0d"};
  auto keys = WaitForKeys(want.size());
  EXPECT_EQ(keys, want);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(WaitForKeys(want.size()).size(), want.size()) << "a key was typed twice";

  auto polls = service.Requests("/api/lives/sessions/s1/pending-answer");
  ASSERT_EQ(polls.size(), 5u);
  EXPECT_FALSE(polls[0]["headers"].contains("authorization"));
}

TEST_F(AnswerPollerTest, RunPollsUntilDoneAndTypesSignInCode) {
  Offer(
      {{"questionId", "onboarding-1"}, {"questionType", "onboarding_external"}, {"answer", "ab"}});
  AnswerPoller poller(ctx, options);
  std::thread run([&] { poller.Run(); });
  auto keys = WaitForKeys(3);
  EXPECT_EQ(keys, (std::vector<std::string>{"61", "62", "0d"}));
  ASSERT_TRUE(tmux.WaitForText("quorlane-s1:main", "LINE:ab"));
  const auto start = std::chrono::steady_clock::now();
  done.request_stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(AnswerPollerTest, HungServiceDoesNotHoldThePoller) {
  service.Script("reply", {{"path", "/api/lives/sessions/s1/pending-answer"}, {"delayMs", 30000}});
  AnswerPoller poller(ctx, options);
  std::thread run([&] { poller.Run(); });
  std::this_thread::sleep_for(300ms);  // the first poll is waiting on the service
  const auto start = std::chrono::steady_clock::now();
  done.request_stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorlane::relay
