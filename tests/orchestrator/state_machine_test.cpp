#include "orchestrator/state_machine.hpp"

#include <gtest/gtest.h>

#include "core/session_registry.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::orchestrator {
namespace {

using core::UiMsg;

// Records what the state machine asks of the world.
struct Recorder {
  std::vector<std::vector<std::string>> tmux;
  std::vector<StartStreamArgs> starts;
  std::vector<StopStreamArgs> stops;
  std::vector<SpawnPaneArgs> spawns;
  std::vector<int> notices;
  std::vector<int> kills;
  std::vector<uint64_t> killStarts;
  bool spawnFails = false;

  Effects effects() {
    Effects e;
    e.StartStream = [this](const StartStreamArgs& a) -> UiMsg {
      starts.push_back(a);
      return core::StreamErrorMsg{Error{"x"}};
    };
    e.StopStream = [this](const StopStreamArgs& a) -> UiMsg {
      stops.push_back(a);
      return core::StreamStoppedMsg{};
    };
    e.SpawnPane = [this](const SpawnPaneArgs& a) -> Result<core::PaneInfo> {
      spawns.push_back(a);
      if (spawnFails) return Fail("no ttyd");
      core::PaneInfo p;
      p.PaneId = a.PaneID;
      p.Name = a.Name;
      p.ClaudeSessionID = "cs-" + a.PaneID;
      return p;
    };
    e.NotifyActivePaneChange = [this](const std::vector<core::PaneInfo>&, int idx) {
      notices.push_back(idx);
    };
    e.Tmux = [this](const std::vector<std::string>& args) { tmux.push_back(args); };
    e.KillProcess = [this](int pid, uint64_t start) {
      kills.push_back(pid);
      killStarts.push_back(start);
    };
    e.LobbyKillDelay = std::chrono::milliseconds(0);
    e.UptimeTickPeriod = std::chrono::milliseconds(0);
    return e;
  }
};

std::vector<std::string> drain(core::EventQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.TryReceive()) out.push_back(*e);
  return out;
}

core::PaneInfo pane(const std::string& id, int ttyd = 0) {
  core::PaneInfo p;
  p.PaneId = id;
  p.Name = id;
  p.TtydPID = ttyd;
  return p;
}

enum class CmdKind { kNone, kQuit, kTask, kBatch };
CmdKind kindOf(const Cmd& c) {
  if (c.Empty()) return CmdKind::kNone;
  if (c.IsQuit()) return CmdKind::kQuit;
  if (c.IsBatch()) return CmdKind::kBatch;
  return CmdKind::kTask;
}

TEST(StateMachineTest, MessageByPhaseTable) {
  struct Case {
    const char* name;
    Phase from;
    UiMsg msg;
    Phase to;
    const char* status_phase;  // SharedStatus.Phase afterwards ("" = untouched)
    std::vector<std::string> events;
    CmdKind cmd;
  };
  const std::vector<Case> cases = {
      {"start while waiting", Phase::kWaiting, core::StartStreamRequestMsg{}, Phase::kStarting,
       "starting", {R"({"type":"phase","phase":"starting"})"}, CmdKind::kTask},
      {"start while live starts another", Phase::kLive, core::StartStreamRequestMsg{},
       Phase::kStarting, "starting", {R"({"type":"phase","phase":"starting"})"}, CmdKind::kTask},
      {"error while starting", Phase::kStarting, core::StreamErrorMsg{Error{"boom \"x\""}},
       Phase::kWaiting, "menu", {R"({"type":"error","message":"boom \"x\""})"}, CmdKind::kNone},
      {"error while waiting", Phase::kWaiting, core::StreamErrorMsg{Error{"e"}}, Phase::kWaiting,
       "menu", {R"({"type":"error","message":"e"})"}, CmdKind::kNone},
      {"error while live", Phase::kLive, core::StreamErrorMsg{Error{"e"}}, Phase::kMenu, "", {},
       CmdKind::kNone},
      {"stop while live", Phase::kLive, core::ControlStopMsg{}, Phase::kStopping, "stopping", {},
       CmdKind::kTask},
      {"stop while waiting quits", Phase::kWaiting, core::ControlStopMsg{}, Phase::kWaiting, "",
       {}, CmdKind::kQuit},
      {"stop while starting quits", Phase::kStarting, core::ControlStopMsg{}, Phase::kStarting, "",
       {}, CmdKind::kQuit},
      {"stopped quits", Phase::kStopping, core::StreamStoppedMsg{}, Phase::kStopping, "", {},
       CmdKind::kQuit},
      {"server change does nothing", Phase::kLive, core::ControlServerChangedMsg{"u"}, Phase::kLive,
       "", {}, CmdKind::kNone},
      {"fkey outside live ignored", Phase::kWaiting, core::FKeyActionMsg{"f2"}, Phase::kWaiting, "",
       {}, CmdKind::kNone},
      {"tick outside live ends the chain", Phase::kStopping, core::UptimeTickMsg{},
       Phase::kStopping, "", {}, CmdKind::kNone},
      {"tick while live schedules the next", Phase::kLive, core::UptimeTickMsg{}, Phase::kLive, "",
       {}, CmdKind::kTask},
  };
  for (const auto& c : cases) {
    core::SharedStatus status;
    auto events = status.Subscribe();
    Recorder rec;
    StateMachine sm = WaitingModel(status, rec.effects());
    sm.phase = c.from;
    Cmd cmd = sm.Update(c.msg);
    EXPECT_EQ(sm.phase, c.to) << c.name;
    EXPECT_EQ(status.Phase, c.status_phase) << c.name;
    EXPECT_EQ(drain(*events), c.events) << c.name;
    EXPECT_EQ(kindOf(cmd), c.cmd) << c.name;
  }
}

TEST(StateMachineTest, StartCommandCarriesStateAndRequest) {
  core::SharedStatus status;
  Recorder rec;
  StateMachine sm = WaitingModel(status, rec.effects());
  sm.ResumeSessionID = "ab12cd34";
  sm.BroadcastID = "b1";
  sm.ClaudeResumeID = "c-old";
  Cmd cmd = sm.Update(core::StartStreamRequestMsg{true, false, ""});
  EXPECT_FALSE(sm.ShareProjectInfo);
  auto result = cmd.RunNow();
  ASSERT_EQ(rec.starts.size(), 1u);
  EXPECT_EQ(rec.starts[0].ResumeSessionID, "ab12cd34");
  EXPECT_EQ(rec.starts[0].BroadcastID, "b1");
  EXPECT_EQ(rec.starts[0].ClaudeResumeID, "c-old");
  EXPECT_FALSE(rec.starts[0].ShareProjectInfo);
  EXPECT_TRUE(result && std::holds_alternative<core::StreamErrorMsg>(*result));
  // A conversation picked in the info pane wins over the command line's.
  sm.Update(core::StartStreamRequestMsg{false, true, "c-picked"}).RunNow();
  EXPECT_EQ(rec.starts[1].ClaudeResumeID, "c-picked");
}

TEST(StateMachineTest, GoingLive) {
  core::SharedStatus status;
  auto events = status.Subscribe();
  Recorder rec;
  StateMachine sm = WaitingModel(status, rec.effects());
  sm.phase = Phase::kStarting;
  core::StreamStartedMsg m;
  m.SessionID = "ab12cd34";
  m.BroadcastID = "bcast";
  m.URL = "http://localhost:3000/live/bcast";
  m.PID = 4242;
  m.ClaudeSessionID = "claude-1";
  m.MainPane = std::make_shared<core::PaneInfo>(pane("main", 4242));
  m.MainPane->TtydStartTime = 98765;
  Cmd cmd = sm.Update(m);

  EXPECT_EQ(sm.phase, Phase::kLive);
  EXPECT_EQ(sm.TmuxSession, "quorlane-ab12cd34");
  EXPECT_EQ(sm.TtydPID, 4242);
  EXPECT_EQ(sm.TtydStartTime, 98765u);
  ASSERT_EQ(sm.Panes.size(), 1u);
  EXPECT_EQ(sm.Panes[0].PaneId, "main");
  EXPECT_EQ(status.SessionID, "ab12cd34");
  EXPECT_EQ(status.BroadcastID, "bcast");
  EXPECT_EQ(status.URL, m.URL);
  EXPECT_EQ(status.Phase, "live");
  EXPECT_EQ(status.ClaudeSessionID, "claude-1");
  EXPECT_EQ(status.TmuxSession, "quorlane-ab12cd34");
  EXPECT_EQ(drain(*events),
            std::vector<std::string>{R"({"type":"phase","phase":"live","sessionId":"ab12cd34"})"});
  ASSERT_EQ(rec.tmux.size(), 1u);
  EXPECT_EQ(rec.tmux[0], (std::vector<std::string>{"set-option", "-t", "quorlane-ab12cd34",
                                                   "status-left", " 🔴 ORVANT LIVE  /live/bcast "}));
  // The batch holds the lobby kill and the first uptime tick.
  ASSERT_TRUE(cmd.IsBatch());
  ASSERT_EQ(cmd.Children().size(), 2u);
  EXPECT_FALSE(cmd.Children()[0].RunNow().has_value());
  EXPECT_EQ(rec.tmux.back(), (std::vector<std::string>{"kill-session", "-t", "quorlane-lobby"}));
  auto tick = cmd.Children()[1].RunNow();
  EXPECT_TRUE(tick && std::holds_alternative<core::UptimeTickMsg>(*tick));
  sm.Update(core::UptimeTickMsg{});
  EXPECT_EQ(status.Uptime, "0s");
}

class LivePanesTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ScopedEnv env{"QUORLANE_HOME", home.path()};
  core::SharedStatus status;
  Recorder rec;
  StateMachine sm{status, rec.effects()};

  void SetUp() override {
    sm.phase = Phase::kLive;
    sm.SessionID = "s1";
    sm.TmuxSession = "quorlane-s1";
    sm.Panes = {pane("main", 10)};
    core::SessionFile f;
    f.SessionID = "s1";
    f.PID = 1;
    f.Panes = {{"main", "cs-main"}};
    ASSERT_TRUE(core::WriteSessionFile(f));
  }
  void spawn() {
    auto result = sm.Update(core::FKeyActionMsg{"f2"}).RunNow();
    ASSERT_TRUE(result);
    sm.Update(*result);
  }
  std::vector<std::string> filePanes() {
    std::vector<std::string> ids;
    auto file = core::ReadSessionFile(core::SessionFilePath("s1"));
    EXPECT_TRUE(file) << (file ? "" : file.error().message);
    if (!file) return ids;
    for (auto& p : file->Panes) ids.push_back(p.PaneID);
    return ids;
  }
};

TEST_F(LivePanesTest, F2NumbersByCountAndRecordsInSessionFile) {
  spawn();
  ASSERT_EQ(rec.spawns.size(), 1u);
  EXPECT_EQ(rec.spawns[0].PaneID, "pane2");
  EXPECT_EQ(rec.spawns[0].Name, "Pane 2");
  spawn();
  EXPECT_EQ(rec.spawns[1].PaneID, "pane3");
  EXPECT_EQ(filePanes(), (std::vector<std::string>{"main", "pane2", "pane3"}));
  // Closing pane2 and pressing f2 again gives pane3 again: the number counts panes.
  sm.Update(core::PaneClosedMsg{"pane2", std::nullopt});
  EXPECT_EQ(filePanes(), (std::vector<std::string>{"main", "pane3"}));
  spawn();
  EXPECT_EQ(rec.spawns[2].PaneID, "pane3");
}

TEST_F(LivePanesTest, FailedSpawnComesBackAsClosedPane) {
  rec.spawnFails = true;
  auto result = sm.Update(core::FKeyActionMsg{"f2"}).RunNow();
  ASSERT_TRUE(result);
  auto* closed = std::get_if<core::PaneClosedMsg>(&*result);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->PaneId, "pane2");
  ASSERT_TRUE(closed->Err);
  EXPECT_EQ(closed->Err->message, "no ttyd");
  sm.Update(*result);
  EXPECT_EQ(sm.Panes.size(), 1u);
}

TEST_F(LivePanesTest, F3F4MoveWithinBoundsAndF5ClosesActive) {
  sm.Update(core::FKeyActionMsg{"f3"});
  EXPECT_TRUE(rec.notices.empty());
  EXPECT_TRUE(sm.Update(core::FKeyActionMsg{"f5"}).Empty());  // only the main pane
  spawn();
  sm.Panes.back().TtydPID = 77;
  sm.Panes.back().TtydStartTime = 555;
  sm.Update(core::FKeyActionMsg{"f4"});
  sm.Update(core::FKeyActionMsg{"f4"});
  EXPECT_EQ(rec.notices, std::vector<int>{1});
  EXPECT_EQ(sm.ActivePaneIdx, 1);
  auto closed = sm.Update(core::FKeyActionMsg{"f5"}).RunNow();
  EXPECT_EQ(rec.kills, std::vector<int>{77});
  EXPECT_EQ(rec.killStarts, std::vector<uint64_t>{555});
  EXPECT_EQ(rec.tmux[rec.tmux.size() - 2],
            (std::vector<std::string>{"kill-session", "-t", "quorlane-s1-ttyd-pane2"}));
  EXPECT_EQ(rec.tmux.back(), (std::vector<std::string>{"kill-window", "-t", "quorlane-s1:pane2"}));
  sm.Update(*closed);
  EXPECT_EQ(sm.ActivePaneIdx, 0);
  EXPECT_EQ(sm.Panes.size(), 1u);
  sm.Update(core::FKeyActionMsg{"f9"});
  EXPECT_EQ(rec.notices, std::vector<int>{1});
}

TEST_F(LivePanesTest, StopCarriesPanesAndTexts) {
  sm.ResumeMode = true;
  sm.TtydPID = 10;
  sm.TtydStartTime = 20;
  core::ControlStopMsg stop{"done", "success", "abc", "main", ""};
  sm.Update(stop).RunNow();
  ASSERT_EQ(rec.stops.size(), 1u);
  EXPECT_EQ(rec.stops[0].SessionID, "s1");
  EXPECT_EQ(rec.stops[0].Texts.Conclusion, "success");
  EXPECT_EQ(rec.stops[0].Panes.size(), 1u);
  EXPECT_EQ(rec.stops[0].MainTtydPID, 10);
  EXPECT_EQ(rec.stops[0].MainTtydStartTime, 20u);
  EXPECT_TRUE(rec.stops[0].ResumeMode);
  EXPECT_EQ(rec.stops[0].TmuxSession, "quorlane-s1");
}

TEST(StateMachineTest, ImagesAndViewers) {
  core::SharedStatus status;
  Recorder rec;
  StateMachine sm = WaitingModel(status, rec.effects());
  sm.TmuxSession = "quorlane-x";
  for (int i = 0; i < 3; ++i) sm.Update(core::ImageQueuedMsg{});
  EXPECT_EQ(status.PendingImages, 3);
  EXPECT_EQ(sm.PendingImages.size(), 3u);
  EXPECT_EQ(rec.tmux.back(),
            (std::vector<std::string>{"set-option", "-t", "quorlane-x", "status-right", " +3 imgs | LIVE "}));
  core::ChatMsg viewers;
  viewers.Type = "viewers";
  viewers.Count = 5;
  sm.Update(core::ChatMsgReceived{viewers});
  EXPECT_EQ(status.Viewers, 5);
  core::ChatMsg chat;
  chat.Type = "chat";
  chat.Count = 9;
  sm.Update(core::ChatMsgReceived{chat});
  EXPECT_EQ(status.Viewers, 5);
}

}  // namespace
}  // namespace quorlane::orchestrator
