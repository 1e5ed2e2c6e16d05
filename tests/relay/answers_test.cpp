// Viewers' answers: the keys each kind of question gets, and the poller against the service
// stand-in typing into a scriptable claude on a private tmux server.

#include <gtest/gtest.h>

#include <thread>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "relay/answers.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;

// The keys of one injection: each send-keys call joined by blanks; pauses are left out.
std::vector<std::string> keysFor(const Json& reply) {
  std::vector<std::string> keys;
  KeySender sender{[&](const std::vector<std::string>& k) { keys.push_back(Join(k, " ")); },
                   [](std::chrono::milliseconds) {}};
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
      {"permission denied", {{"questionType", "permission"}, {"answer", "No"}}, "3 Enter"},
      {"permission deny", {{"questionType", "permission"}, {"answer", "deny"}}, "3 Enter"},
      {"permission allowed", {{"questionType", "permission"}, {"answer", "Allow once"}}, "1 Enter"},
      {"pane option by name",
       {{"questionType", "zel_pane"}, {"options", {"A", "B", "C"}}, {"answer", "b"}},
       "2 Enter"},
      {"pane option unknown",
       {{"questionType", "zel_pane"}, {"options", {"A", "B", "C"}}, {"answer", "Z"}},
       "1 Enter"},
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

TEST(AnswerInjectionTest, TypedAnswersCannotPressKeysOfTheirOwn) {
  // A newline, ESC or C-c inside an answer would act on the terminal beyond the question.
  const auto keys =
      keysFor({{"questionType", "onboarding_external"}, {"answer", "code\n/exit\r\x1b[A\x03!"}});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "-l -- code/exit[A!");
  EXPECT_EQ(keys[1], "Enter");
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
    const std::string command = "QUORLANE_FAKE_CLAUDE_LOG=" + keyLog.file("keys.log") + " exec " +
                                testing::FakeClaudePath();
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
  Offer({{"questionId", "perm-1"}, {"questionType", "permission"}, {"answer", "No"}});
  poller.PollOnce();
  poller.PollOnce();  // the service still offers it: not typed again
  Offer({{"questionId", "zel-pane-1"},
         {"questionType", "zel_pane"},
         {"options", {"Dark mode", "Light mode"}},
         {"answer", "light MODE"}});
  poller.PollOnce();
  Offer({{"questionId", "q3"}, {"questionType", "tool"}, {"options", {"A", "B"}}, {"answer", "B"}});
  poller.PollOnce();
  // 3 Enter, 2 Enter, Down (ESC [ B) Enter.
  const std::vector<std::string> want = {"33", "0d", "32", "0d", "1b", "5b", "42", "0d"};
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
