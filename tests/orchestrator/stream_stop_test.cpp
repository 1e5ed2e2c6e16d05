// Stream stop on the real message loop, against the local service and a private tmux.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/session_registry.hpp"
#include "orchestrator/state_machine.hpp"
#include "orchestrator/stream.hpp"
#include "platform/subprocess.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::orchestrator {
namespace {

using namespace std::chrono_literals;

class StreamStopTest : public ::testing::Test {
 protected:
  testing::PrivateTmux tmux;
  testing::ServiceProcess service;
  testing::TempDir home;
  testing::ScopedEnv homeEnv{"QUORLANE_HOME", home.path()};
  testing::ScopedEnv serverEnv{"ORVANTA_SERVER", service.host()};
  core::SharedStatus status;

  void SetUp() override {
    ASSERT_TRUE(tmux.NewSession("quorlane-s1", "sleep 600"));
    core::SessionFile file;
    file.SessionID = "s1";
    file.ServerHost = service.host();
    file.PID = static_cast<int>(::getpid());
    ASSERT_TRUE(core::WriteSessionFile(file));
  }

  // A live state machine whose stop is the real one with a short flush.
  StateMachine liveMachine(std::chrono::milliseconds flush) {
    Effects effects;
    effects.StopStream = [flush](const StopStreamArgs& a) {
      StopDeps deps;
      deps.FlushWait = flush;
      deps.ServiceTimeout = 10s;
      return StopStream(a, deps);
    };
    effects.Tmux = [](const std::vector<std::string>&) {};
    StateMachine machine = WaitingModel(status, effects);
    machine.phase = Phase::kLive;
    machine.SessionID = "s1";
    machine.TmuxSession = "quorlane-s1";
    return machine;
  }

  bool hasSession(const std::string& name) const {
    return tmux.Tmux({"has-session", "-t", "=" + name}).exit_code == 0;
  }
};

TEST_F(StreamStopTest, StopsArrivingDuringTheFlushDoNotCutItShort) {
  StateMachine machine = liveMachine(1500ms);
  // The main pane's ttyd, and a pane whose recorded ttyd pid now names another process.
  RunOptions server;
  server.argv = {"sleep", "600"};
  auto ttyd = StartDetached(server);
  auto stranger = StartDetached(server);
  ASSERT_TRUE(ttyd && stranger);
  core::PaneInfo main, second;
  main.PaneId = "main";
  main.TtydPID = ttyd->pid;
  main.TtydStartTime = ttyd->startTime;
  second.PaneId = "pane2";
  second.TtydPID = stranger->pid;
  second.TtydStartTime = stranger->startTime - 1;
  machine.Panes = {main, second};
  machine.TtydPID = ttyd->pid;
  machine.TtydStartTime = ttyd->startTime;
  ui::Program<core::UiMsg> program(machine);
  Status result = Fail("not run");
  std::thread loop([&] { result = program.Run(); });

  // F10, then the agent's stop_broadcast and F10 again while the first waits for the flush.
  ASSERT_TRUE(program.Send(core::ControlStopMsg{"", "success", "", "", ""}));
  EXPECT_TRUE(program.Send(core::ControlStopMsg{"again", "failure", "", "", ""}));
  EXPECT_TRUE(program.Send(core::ControlStopMsg{}));
  loop.join();

  ASSERT_TRUE(result) << result.error().message;
  // By the time the loop ends the whole stop has run: end event, registry entry, sessions.
  const Json events = service.Requests("/api/lives/session-event");
  ASSERT_EQ(events.size(), 1u) << service.Log();
  const Json end = Json::parse(events[0]["body"].get<std::string>());
  EXPECT_EQ(end, Json({{"sessionId", "s1"}, {"event", "end"}, {"conclusion", "success"}}));
  EXPECT_FALSE(std::filesystem::exists(core::SessionFilePath("s1")));
  EXPECT_FALSE(hasSession("quorlane-s1"));
  EXPECT_EQ(status.Phase, "stopping");
  EXPECT_TRUE(testing::WaitUntil([&] { return !testing::ProcessRunning(ttyd->pid); }, 10s));
  EXPECT_TRUE(testing::ProcessRunning(stranger->pid));
  SignalProcess(stranger->pid, stranger->startTime, SIGKILL);
}

}  // namespace
}  // namespace quorlane::orchestrator
