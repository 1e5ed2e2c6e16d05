#pragma once
// The orchestrator's state machine: takes the UI messages one at a time, keeps the broadcast's
// state, starts the long operations (stream start and stop, pane spawn and close) as
// commands, and mirrors what other processes need to see into SharedStatus.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/status.hpp"
#include "ui/program.hpp"

namespace quorlane::orchestrator {

using Cmd = ui::Cmd<core::UiMsg>;

enum class Phase { kWaiting, kMenu, kStarting, kLive, kStopping };

struct StartStreamArgs {
  std::string ResumeSessionID;
  std::string BroadcastID;
  core::SharedStatus* Status = nullptr;
  std::string ClaudeResumeID;
  bool ShareProjectInfo = true;
};

struct StopStreamArgs {
  std::string SessionID;
  core::ControlStopMsg Texts;
  std::vector<core::PaneInfo> Panes;
  int MainTtydPID = 0;
  bool ResumeMode = false;
  std::string TmuxSession;
  uint64_t MainTtydStartTime = 0;  // with MainTtydPID, names the main pane's ttyd
};

struct SpawnPaneArgs {
  std::string TmuxSession;
  std::string SessionID;
  std::string PaneID;
  std::string Name;
  core::SharedStatus* Status = nullptr;
};

// What the state machine does to the world. The defaults (DefaultEffects) do the real work;
// tests put recorders here.
struct Effects {
  std::function<core::UiMsg(const StartStreamArgs&)> StartStream;
  std::function<core::UiMsg(const StopStreamArgs&)> StopStream;
  std::function<Result<core::PaneInfo>(const SpawnPaneArgs&)> SpawnPane;
  std::function<void(const std::vector<core::PaneInfo>&, int)> NotifyActivePaneChange;
  std::function<void(const std::vector<std::string>&)> Tmux;  // results ignored
  // Forced kill of a process we started, named by its pid and start time.
  std::function<void(int pid, uint64_t startTime)> KillProcess;
  std::chrono::milliseconds LobbyKillDelay{3000};
  std::chrono::milliseconds UptimeTickPeriod{1000};
};

class StateMachine : public ui::Model<core::UiMsg> {
 public:
  StateMachine(core::SharedStatus& status, Effects effects);

  Cmd Update(core::UiMsg msg) override;

  Phase phase = Phase::kWaiting;
  std::string SessionID;
  std::string BroadcastID;
  std::string ResumeSessionID;
  bool ResumeMode = false;
  std::string ClaudeResumeID;
  bool ShareProjectInfo = true;
  int TtydPID = 0;
  uint64_t TtydStartTime = 0;
  std::string TmuxSession = "quorlane";
  std::string ClaudeSessionID;
  std::optional<std::chrono::steady_clock::time_point> StartTime;
  std::chrono::seconds Uptime{0};
  std::vector<core::PendingImage> PendingImages;
  int ImageApprovals = 0;
  std::vector<core::PaneInfo> Panes;
  int ActivePaneIdx = 0;
  core::SharedStatus& Status;

 private:
  Cmd onStartRequest(const core::StartStreamRequestMsg& msg);
  Cmd onStreamStarted(const core::StreamStartedMsg& msg);
  Cmd onStreamError(const core::StreamErrorMsg& msg);
  Cmd onControlStop(const core::ControlStopMsg& msg);
  Cmd onImageQueued(const core::ImageQueuedMsg& msg);
  Cmd onPaneSpawned(const core::PaneSpawnedMsg& msg);
  Cmd onPaneClosed(const core::PaneClosedMsg& msg);
  Cmd onFKey(const core::FKeyActionMsg& msg);
  Cmd onUptimeTick();
  Cmd uptimeTick() const;

  Effects m_effects;
};

// WaitingModel: the initial state with Status set.
StateMachine WaitingModel(core::SharedStatus& status, Effects effects);

}  // namespace quorlane::orchestrator
