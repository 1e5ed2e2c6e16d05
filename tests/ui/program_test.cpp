#include "ui/program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::ui {
namespace {

using namespace std::chrono_literals;
using Msg = std::string;
using TestCmd = Cmd<Msg>;

// A one-shot gate that Update can wait on, so a test controls when the loop is busy.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mu);
    m_open = true;
    m_cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return m_open; });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Records every message; "quit" quits, "block" waits on the gate, "cmd:<name>" returns the
// command registered under name.
class Recorder : public Model<Msg> {
 public:
  TestCmd Init() override { return std::move(initCmd); }
  TestCmd Update(Msg msg) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(msg);
    }
    seenCv.notify_all();
    if (msg == "quit") return TestCmd::Quit();
    if (msg == "block") gate.Wait();
    if (msg.rfind("cmd:", 0) == 0) return std::move(cmds[msg.substr(4)]);
    return {};
  }
  std::string View() const override { return "view " + std::to_string(seen.size()); }

  // Waits until n messages were handled.
  bool WaitSeen(size_t n) {
    std::unique_lock lock(mu);
    return seenCv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  }
  std::vector<Msg> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  TestCmd initCmd;
  std::map<std::string, TestCmd> cmds;
  Gate gate;
  std::mutex mu;
  std::condition_variable seenCv;
  std::vector<Msg> seen;
};

TEST(ProgramTest, SenderWaitsUntilTheLoopTakesItsMessage) {
  Recorder model;
  Program<Msg> program(model);
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });

  ASSERT_TRUE(program.Send("block"));  // taken at once; the loop now waits in Update
  ASSERT_TRUE(model.WaitSeen(1));
  std::atomic<bool> returned = false;
  std::jthread sender([&] {
    EXPECT_TRUE(program.Send("second"));
    returned = true;
  });
  // With any room in the queue the send would return while the loop is still busy.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  model.gate.Open();
  sender.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(program.Send("quit"));
  loop.join();
  EXPECT_EQ(model.Seen(), (std::vector<Msg>{"block", "second", "quit"}));
}

void waitForSenders(const Program<Msg>& program, size_t n) {
  for (int i = 0; i < 2000 && program.WaitingSenders() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(program.WaitingSenders(), n);
}

TEST(ProgramTest, SenderWaitingWhenTheLoopQuitsGetsFalse) {
  Recorder model;
  Program<Msg> program(model);
  model.cmds["stop"] = TestCmd::Quit();
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });

  // "block" holds the loop; "cmd:stop" queues behind it and quits; "dropped" waits behind that.
  ASSERT_TRUE(program.Send("block"));
  std::jthread quitter([&] { EXPECT_TRUE(program.Send("cmd:stop")); });
  waitForSenders(program, 1);  // the quitter is queued first, so the order below is certain
  std::promise<bool> result;
  std::jthread late([&] { result.set_value(program.Send("dropped")); });
  waitForSenders(program, 2);
  model.gate.Open();
  EXPECT_FALSE(result.get_future().get());
  loop.join();
  EXPECT_EQ(model.Seen(), (std::vector<Msg>{"block", "cmd:stop"}));
}

TEST(ProgramTest, MessagesFromSeveralSendersAreTakenOneAtATime) {
  Recorder model;
  Program<Msg> program(model);
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(program.Send(std::to_string(t * 100 + i)));
      });
    }
  }
  ASSERT_TRUE(program.Send("quit"));
  loop.join();
  std::vector<Msg> seen = model.Seen();
  ASSERT_EQ(seen.size(), 201u);
  // Each sender's own messages keep their order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (const auto& m : seen) {
      if (m == "quit") continue;
      int v = std::stoi(m);
      if (v / 100 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

TEST(ProgramTest, CommandResultsComeBackAndBatchedCommandsRunTogether) {
  Recorder model;
  // Three tasks that each wait until all three have started: run one after another, they
  // would give up and report "serial".
  auto started = std::make_shared<std::atomic<int>>(0);
  auto meeting = [started](std::string name) {
    return TestCmd::FromTask([started, name]() -> std::optional<Msg> {
      started->fetch_add(1);
      for (int i = 0; i < 1000 && started->load() < 3; ++i) std::this_thread::sleep_for(5ms);
      return started->load() >= 3 ? name : "serial";
    });
  };
  model.initCmd = TestCmd::Batch({meeting("a"), TestCmd{}, meeting("b"), meeting("c")});
  model.cmds["none"] = TestCmd::FromTask([]() -> std::optional<Msg> { return std::nullopt; });
  Program<Msg> program(model);
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });

  ASSERT_TRUE(model.WaitSeen(3));
  auto seen = model.Seen();
  EXPECT_EQ(std::multiset<Msg>(seen.begin(), seen.end()), (std::multiset<Msg>{"a", "b", "c"}));
  ASSERT_TRUE(program.Send("cmd:none"));  // a task without a message sends nothing
  ASSERT_TRUE(program.Send("quit"));
  loop.join();
  EXPECT_EQ(model.Seen().size(), 5u);
}

TEST(ProgramTest, TimerSendsItsMessageAfterTheDelay) {
  Recorder model;
  const auto begin = std::chrono::steady_clock::now();
  model.initCmd = TestCmd::After(30ms, [] { return Msg("timer"); });
  model.cmds["tick"] =
      TestCmd::Tick(1ms, [](std::chrono::system_clock::time_point) { return Msg("ticked"); });
  Program<Msg> program(model);
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });
  ASSERT_TRUE(model.WaitSeen(1));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 30ms);
  ASSERT_TRUE(program.Send("cmd:tick"));
  ASSERT_TRUE(model.WaitSeen(3));
  ASSERT_TRUE(program.Send("quit"));
  loop.join();
  EXPECT_EQ(model.Seen(), (std::vector<Msg>{"timer", "cmd:tick", "ticked", "quit"}));
}

TEST(ProgramTest, PendingTimersDoNotHoldUpTheEnd) {
  Recorder model;
  // An hour-long timer: if ending the loop did not stop it, destroying the program would hang.
  model.initCmd = TestCmd::Batch({TestCmd::After(1h, [] { return Msg("late"); }), TestCmd::Quit()});
  {
    Program<Msg> program(model);
    EXPECT_TRUE(program.Run().has_value());
  }
  EXPECT_TRUE(model.Seen().empty());
}

TEST(ProgramTest, KillAndStopTokenEndTheLoopWithAnError) {
  struct Case {
    const char* name;
    bool useToken;
  };
  for (const Case& c : {Case{"kill", false}, Case{"stop token", true}}) {
    SCOPED_TRACE(c.name);
    Recorder model;
    Program<Msg> program(model);
    std::stop_source source;
    std::promise<Status> result;
    std::jthread loop([&] { result.set_value(program.Run(source.get_token())); });
    ASSERT_TRUE(program.Send("hello"));
    if (c.useToken) {
      source.request_stop();
    } else {
      program.Kill();
    }
    Status status = result.get_future().get();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "program was killed");
    EXPECT_FALSE(program.Send("after"));
  }
}

TEST(ProgramTest, QuitFromInitEndsBeforeAnyMessageAndRendersEachUpdate) {
  Recorder quitter;
  quitter.initCmd = TestCmd::Quit();
  Program<Msg> first(quitter);
  EXPECT_TRUE(first.Run().has_value());
  EXPECT_FALSE(first.Send("x"));

  Recorder model;
  std::vector<std::string> views;
  Program<Msg> program(model, {.render = [&](const std::string& v) { views.push_back(v); }});
  std::jthread loop([&] { EXPECT_TRUE(program.Run().has_value()); });
  ASSERT_TRUE(program.Send("a"));
  ASSERT_TRUE(program.Send("quit"));
  loop.join();
  // After Init and after "a"; the quitting update draws nothing more.
  EXPECT_EQ(views, (std::vector<std::string>{"view 0", "view 1"}));
}

}  // namespace
}  // namespace quorlane::ui
