/*
 * Tests the info pane model and the bar model. Key handling is checked from a table on a Fixture
 * that disables the session scan and records start requests instead of posting them. Other tests
 * call Update directly with poll results and tick messages. The last tests run the models in a
 * headless ui::Program against a FakeControl, collecting ANSI-stripped renders through Views.
 * Covered cases: which poll fields survive empty or failed polls, the lobby staying up until the
 * orchestrator answers, quitting without waiting for a poll or scan still running, and the bar
 * keeping its last panes while ignoring keys.
 */
#include "panes/info_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "fake_control.hpp"
#include "panes/bar_model.hpp"
#include "support/temp_dir.hpp"
#include "ui/style.hpp"

namespace quorlane::panes {
namespace {

using namespace std::chrono_literals;

// One recorded start, in the order startStream receives its arguments: prompt sharing, project
// info, resume id (empty when none was chosen).
struct Started {
  bool prompts;
  bool project;
  std::string resume;
  bool operator==(const Started&) const = default;
};

// An info pane whose start requests are recorded instead of posted.
struct Fixture {
  Fixture() {
    // With no scan function, Init schedules no scan, which is why TicksRearmThemselves expects
    // three children.
    model.scanSessions = nullptr;
    model.startStream = [this](bool p, bool s, const std::string& r) {
      started.push_back({p, s, r});
    };
  }
  // Handles the key and runs the task it returns, if any, as the loop would.
  PaneCmd press(const std::string& key) {
    PaneCmd cmd = model.Update(ui::KeyMsg{key});
    // Only tasks are run; quit and batch commands are returned to the caller for inspection.
    if (cmd.IsTask()) cmd.RunNow();
    return cmd;
  }
  // The socket path does not exist, so any poll this model issues fails.
  InfoModel model{std::make_shared<Client>("/nonexistent/control.sock"), "", false};
  std::vector<Started> started;
};

// Defaults describe the initial model (menu phase, no sub-view, both indices 0) and an unchanged
// result with both settings still on and no start. Each case names only the fields that differ.
struct KeyCase {
  const char* name;
  std::string phase = "menu";
  std::string subView = "";
  int menuIndex = 0;
  int settingsIndex = 0;
  std::string key;
  // Expected afterwards.
  bool quits = false;
  std::string wantPhase = "menu";
  std::string wantSubView = "";
  int wantMenuIndex = 0;
  int wantSettingsIndex = 0;
  bool wantPrompts = true;
  bool wantProject = true;
  bool wantStart = false;
};

// Menu items by index, as the table shows: 0 starts, 1 opens the sessions view, 2 opens settings,
// 3 quits. Example: settings at index 1 with enter flips ShareProjectInfo to false and leaves
// PromptSharing true.
TEST(InfoModelTest, KeyTable) {
  const KeyCase cases[] = {
      {.name = "menu: down", .key = "down", .wantMenuIndex = 1},
      {.name = "menu: j", .menuIndex = 2, .key = "j", .wantMenuIndex = 3},
      {.name = "menu: not past the last", .menuIndex = 3, .key = "j", .wantMenuIndex = 3},
      {.name = "menu: up", .menuIndex = 2, .key = "up", .wantMenuIndex = 1},
      {.name = "menu: not above the first", .key = "k", .wantMenuIndex = 0},
      {.name = "menu: q quits", .key = "q", .quits = true},
      {.name = "menu: ctrl+c quits", .key = "ctrl+c", .quits = true},
      {.name = "menu: start streaming", .key = "enter", .wantPhase = "starting", .wantStart = true},
      {.name = "menu: space starts too", .key = " ", .wantPhase = "starting", .wantStart = true},
      {.name = "menu: resume session",
       .menuIndex = 1,
       .key = "enter",
       .wantSubView = "sessions",
       .wantMenuIndex = 1},
      {.name = "menu: settings",
       .menuIndex = 2,
       .key = " ",
       .wantSubView = "settings",
       .wantMenuIndex = 2},
      {.name = "menu: quit item",
       .menuIndex = 3,
       .key = "enter",
       .quits = true,
       .wantMenuIndex = 3},
      {.name = "menu: other keys do nothing", .key = "x"},
      {.name = "stopping phase still shows the menu",
       .phase = "stopping",
       .key = "j",
       .wantPhase = "stopping",
       .wantMenuIndex = 1},
      {.name = "live: q quits", .phase = "live", .key = "q", .quits = true, .wantPhase = "live"},
      {.name = "live: menu keys do nothing", .phase = "live", .key = "enter", .wantPhase = "live"},
      {.name = "starting: ctrl+c quits",
       .phase = "starting",
       .key = "ctrl+c",
       .quits = true,
       .wantPhase = "starting"},
      {.name = "starting: j does nothing",
       .phase = "starting",
       .key = "j",
       .wantPhase = "starting"},
      {.name = "settings: toggle first",
       .subView = "settings",
       .key = " ",
       .wantSubView = "settings",
       .wantPrompts = false},
      {.name = "settings: toggle second",
       .subView = "settings",
       .settingsIndex = 1,
       .key = "enter",
       .wantSubView = "settings",
       .wantSettingsIndex = 1,
       .wantProject = false},
      {.name = "settings: down",
       .subView = "settings",
       .key = "down",
       .wantSubView = "settings",
       .wantSettingsIndex = 1},
      {.name = "settings: not past the second",
       .subView = "settings",
       .settingsIndex = 1,
       .key = "j",
       .wantSubView = "settings",
       .wantSettingsIndex = 1},
      {.name = "settings: up",
       .subView = "settings",
       .settingsIndex = 1,
       .key = "k",
       .wantSubView = "settings"},
      {.name = "settings: esc", .subView = "settings", .key = "esc"},
      {.name = "settings: q does not quit",
       .subView = "settings",
       .key = "q",
       .wantSubView = "settings"},
      {.name = "sessions: q does not quit",
       .subView = "sessions",
       .key = "q",
       .wantSubView = "sessions"},
      {.name = "sessions: esc", .subView = "sessions", .key = "esc"},
      {.name = "sessions: enter without entries goes back", .subView = "sessions", .key = "enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps toggles and recorded starts from leaking between cases. Every
    // field is checked, including those the case left at their defaults.
    Fixture f;
    f.model.Phase = c.phase;
    f.model.SubView = c.subView;
    f.model.MenuIndex = c.menuIndex;
    f.model.SettingsIndex = c.settingsIndex;
    PaneCmd cmd = f.press(c.key);
    EXPECT_EQ(cmd.IsQuit(), c.quits);
    EXPECT_EQ(f.model.Phase, c.wantPhase);
    EXPECT_EQ(f.model.SubView, c.wantSubView);
    EXPECT_EQ(f.model.MenuIndex, c.wantMenuIndex);
    EXPECT_EQ(f.model.SettingsIndex, c.wantSettingsIndex);
    EXPECT_EQ(f.model.PromptSharing, c.wantPrompts);
    EXPECT_EQ(f.model.ShareProjectInfo, c.wantProject);
    EXPECT_EQ(f.started.size(), c.wantStart ? 1u : 0u);
  }
}

TEST(InfoModelTest, StartCarriesTheSettingsAndTheChosenConversation) {
  Fixture f;
  f.model.SubView = "settings";
  f.press(" ");  // prompt sharing off
  // esc returns to the menu at index 0, where enter starts; the recorded start carries prompt
  // sharing off.
  f.press("esc");
  f.press("enter");
  ASSERT_EQ(f.started, (std::vector<Started>{{false, true, ""}}));

  Fixture g;
  g.model.Sessions = {{"11111111-aaaa-4bbb-8ccc-000000000001", "one", "2026-12-01 10:00", 3},
                      {"22222222-aaaa-4bbb-8ccc-000000000002", "two", "2026-11-30 09:00", 5}};
  g.model.MenuIndex = 1;
  g.press("enter");
  ASSERT_EQ(g.model.SubView, "sessions");
  // j moves to the second conversation, so its id is the one sent. Afterwards the sub-view is
  // cleared and the phase is starting.
  g.press("j");
  g.press("enter");
  EXPECT_EQ(g.model.SubView, "");
  EXPECT_EQ(g.model.Phase, "starting");
  EXPECT_EQ(g.started,
            (std::vector<Started>{{true, true, "22222222-aaaa-4bbb-8ccc-000000000002"}}));
}

TEST(InfoModelTest, PollResultsUpdateOnlyWhatTheyShould) {
  Fixture f;
  f.model.SessionID = "initial";
  f.model.URL = "http://old/live/x";
  f.model.PinCode = "1234";
  f.model.Panes = {{"main", "Agent 1", true}};

  // Empty id, URL and PIN keep the old values; the phase is taken even when empty.
  f.model.Update(statusUpdatedMsg{StatusResponse{"", "", "", "", 4, "2s", ""}, std::nullopt});
  EXPECT_EQ(f.model.SessionID, "initial");
  EXPECT_EQ(f.model.URL, "http://old/live/x");
  EXPECT_EQ(f.model.PinCode, "1234");
  EXPECT_EQ(f.model.Phase, "");
  EXPECT_EQ(f.model.Viewers, 4);
  EXPECT_EQ(f.model.Uptime, "2s");
  EXPECT_EQ(f.model.Panes.size(), 1u) << "no pane list came";
  f.model.Update(ui::WindowSizeMsg{80, 30});
  EXPECT_NE(ui::StripAnsi(f.model.View()).find("─┴─"), std::string::npos)
      << "an empty phase shows the lobby";

  f.model.Update(
      statusUpdatedMsg{StatusResponse{"s2", "b2", "http://new/live/s2", "9999", 1, "3s", "live"},
                       std::vector<core::PaneStatus>{}});
  EXPECT_EQ(f.model.SessionID, "s2");
  EXPECT_EQ(f.model.URL, "http://new/live/s2");
  EXPECT_EQ(f.model.PinCode, "9999");
  EXPECT_TRUE(f.model.Panes.empty());

  // A failed poll, and a pane list without status, change nothing.
  f.model.Update(statusErrorMsg{"control server unavailable"});
  f.model.Update(statusUpdatedMsg{std::nullopt, std::vector<core::PaneStatus>{{"x", "y", true}}});
  EXPECT_EQ(f.model.Phase, "live");
  EXPECT_TRUE(f.model.Panes.empty());
}

TEST(InfoModelTest, TicksRearmThemselves) {
  Fixture f;
  PaneCmd init = f.model.Init();
  ASSERT_TRUE(init.IsBatch());
  EXPECT_EQ(init.Children().size(), 3u) << "poll, status tick, lobby tick (no scan configured)";
  PaneCmd status = f.model.Update(statusTickMsg{});
  ASSERT_TRUE(status.IsBatch()) << "a poll and the next tick";
  EXPECT_EQ(status.Children().size(), 2u);
  // A lobby tick yields a task in each of these phases.
  for (const auto& phase : {"menu", "live", "starting"}) {
    f.model.Phase = phase;
    EXPECT_TRUE(f.model.Update(LobbyTickMsg{}).IsTask()) << phase;
  }
}

// Collects rendered views from a headless loop.
struct Views {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> all;
  void Add(const std::string& v) {
    std::lock_guard lock(mu);
    all.push_back(ui::StripAnsi(v));
    cv.notify_all();
  }
  // Only the latest view counts, so text in an older render does not satisfy the wait; returns
  // false after 10 seconds.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s,
                       [&] { return !all.empty() && all.back().find(text) != std::string::npos; });
  }
};

TEST(InfoModelTest, KeepsPollingUntilTheOrchestratorAnswers) {
  quorlane::testing::TempDir dir;
  const std::string sock = dir.file("control.sock");
  InfoModel model(std::make_shared<Client>(sock, 1s), "", false);
  model.scanSessions = nullptr;
  model.pollEvery = 20ms;
  // A lobby interval of an hour keeps lobby ticks out of this test; only 20ms polls run.
  model.lobbyEvery = 1h;
  Views views;
  ui::Program<PaneMsg> program(model, {.render = [&](const std::string& v) { views.Add(v); }});
  std::thread loop([&] { EXPECT_TRUE(program.Run().has_value()); });
  ASSERT_TRUE(program.Send(ui::WindowSizeMsg{100, 40}));
  ASSERT_TRUE(views.WaitFor("─┴─"));  // no orchestrator yet: the lobby stays

  // The fake binds only now, so the earlier polls failed to connect and the lobby stayed up. The
  // next poll after this point reaches the fake.
  testing::FakeControl control(sock);
  control.Reply(
      "/status",
      R"({"phase":"live","sessionId":"abcd1234","url":"http://localhost:3000/live/abcd1234","pinCode":"5678","viewers":2,"uptime":"9s"})");
  control.Reply("/panes", R"([{"paneId":"main","name":"Agent 1","active":true}])");
  ASSERT_TRUE(views.WaitFor("● LIVE"));
  {
    std::lock_guard lock(views.mu);
    const std::string& live = views.all.back();
    EXPECT_NE(live.find("PIN:   5678   (http://localhost:3000/join)"), std::string::npos) << live;
    EXPECT_NE(live.find("▸ Claude — Agent 1"), std::string::npos) << live;
  }
  // Per the key table, q in the live phase quits, which ends Run and lets the thread be joined.
  ASSERT_TRUE(program.Send(ui::KeyMsg{"q"}));
  loop.join();
}

// Quitting ends the pane at once, even while a poll waits on an orchestrator that does not
// answer and a scan of the conversations is still running.
TEST(InfoModelTest, QuitDoesNotWaitForAPollOrScanInProgress) {
  quorlane::testing::TempDir dir;
  const std::string sock = dir.file("control.sock");
  testing::FakeControl control(sock);
  control.Hang(true);
  // Without the stop reaching the request, quitting would wait for this time-out.
  InfoModel model(std::make_shared<Client>(sock, 90s), "", false);
  std::atomic<bool> scanning{false};
  // The scan runs until its stop token is requested, so only a stop from the quitting program ends
  // it.
  model.scanSessions = [&](std::stop_token stop) {
    scanning = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
    return std::vector<sessionEntry>{};
  };
  model.lobbyEvery = 1h;
  auto ended = std::async(std::launch::async, [&] {
    ui::Program<PaneMsg> program(model, {});
    std::thread quit([&] {
      // Waits until the fake has recorded a status poll (which it then holds) and the scan has
      // begun, so the quit arrives while both are pending.
      control.WaitForRequests("/status", 1);
      while (!scanning) std::this_thread::sleep_for(5ms);
      program.Send(ui::KeyMsg{"ctrl+c"});
    });
    EXPECT_TRUE(program.Run().has_value());
    quit.join();
  });  // the program's tasks are joined when it goes out of scope
  // Sixty seconds is less than the client's 90 second wait, so readiness shows that the held poll
  // was cut short rather than allowed to time out.
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
}

TEST(BarModelTest, FailedPollKeepsTheLastPanesAndKeysDoNothing) {
  {
    BarModel direct(std::make_shared<Client>("/nonexistent"), false);
    direct.Panes = {{"main", "Agent 1", true}};
    // A poll with neither status nor panes leaves the panes as they were.
    direct.Update(statusUpdatedMsg{std::nullopt, std::nullopt});
    EXPECT_EQ(direct.Panes.size(), 1u);
    EXPECT_TRUE(direct.Update(ui::KeyMsg{"q"}).Empty());
  }
  quorlane::testing::TempDir dir;
  const std::string sock = dir.file("control.sock");
  auto control = std::make_unique<testing::FakeControl>(sock);
  control->Reply(
      "/panes",
      R"([{"paneId":"main","name":"Agent 1","active":false},{"paneId":"p2","name":"Agent 2","active":true}])");
  BarModel bar(std::make_shared<Client>(sock, 1s), false);
  bar.pollEvery = 20ms;
  Views views;
  ui::Program<PaneMsg> program(bar, {.render = [&](const std::string& v) { views.Add(v); }});
  std::thread loop([&] { EXPECT_TRUE(program.Run().has_value()); });
  ASSERT_TRUE(program.Send(ui::WindowSizeMsg{100, 2}));
  ASSERT_TRUE(views.WaitFor("▸ Agent 2"));
  // Destroying the fake removes the socket, so later polls fail.
  control.reset();  // the orchestrator goes away
  const size_t polls = 3;
  for (size_t i = 0; i < polls; ++i) ASSERT_TRUE(program.Send(statusTickMsg{}));
  for (const char* key : {"q", "ctrl+c", "enter"}) ASSERT_TRUE(program.Send(ui::KeyMsg{key}));
  // A resize forces a render after the failed polls, so the last view reflects their outcome.
  ASSERT_TRUE(program.Send(ui::WindowSizeMsg{100, 3}));  // a render after the failed polls
  EXPECT_TRUE(views.WaitFor("Agent 1 │ ▸ Agent 2"));
  EXPECT_FALSE(program.Ended()) << "no key ends the bar";
  // No key ends the bar, so the test stops the loop directly.
  program.Quit();
  loop.join();
}

}  // namespace
}  // namespace quorlane::panes
