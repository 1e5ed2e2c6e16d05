/*
 * Drives the broadcast's life cycle. Update sends each UI message, by its variant type, to one
 * handler. The handler changes the machine's fields, mirrors what other processes read into the
 * shared status under its mutex, and returns a command for the loop to run. Long operations
 * (stream start and stop, pane spawn and close) run inside commands through the Effects functions,
 * and their results come back as further messages, so the phase moves from waiting to starting to
 * live to stopping, and a start error drops it back to waiting. The session file's pane list
 * follows Panes on each spawn and close, and a repeating uptime tick runs only while live.
 */
#include "orchestrator/state_machine.hpp"

#include <fmt/format.h>

#include "core/debug.hpp"
#include "core/session_registry.hpp"
#include "platform/format.hpp"

namespace quorlane::orchestrator {
namespace {

// Combines several lambdas into one visitor, so std::visit in Update calls the lambda whose
// parameter matches the message's alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas passed to it.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Rewrites the session file's pane list; a file that cannot be read is left as it is.
template <typename Edit>
void editSessionPanes(const std::string& session_id, Edit edit) {
  // The whole file is read, edited in memory and written back; the write's result is dropped.
  auto file = core::ReadSessionFile(core::SessionFilePath(session_id));
  if (!file) return;
  edit(file->Panes);
  (void)core::WriteSessionFile(*file);
}

}  // namespace

// Status is held by reference, so the shared status must outlive the machine; the effects are
// moved in and used by every handler that starts work.
StateMachine::StateMachine(core::SharedStatus& status, Effects effects)
    : Status(status), m_effects(std::move(effects)) {}

StateMachine WaitingModel(core::SharedStatus& status, Effects effects) {
  return StateMachine(status, std::move(effects));
}

Cmd StateMachine::Update(core::UiMsg msg) {
  // An empty Cmd means there is nothing further to run; StreamStoppedMsg ends the loop with Quit,
  // and a server change is accepted without any action.
  return std::visit(
      Overloaded{
          [&](const core::StartStreamRequestMsg& m) { return onStartRequest(m); },
          [&](const core::StreamStartedMsg& m) { return onStreamStarted(m); },
          [&](const core::StreamErrorMsg& m) { return onStreamError(m); },
          [&](const core::StreamStoppedMsg&) { return Cmd::Quit(); },
          [&](const core::ControlStopMsg& m) { return onControlStop(m); },
          [&](const core::ControlServerChangedMsg&) { return Cmd(); },
          [&](const core::ImageQueuedMsg& m) { return onImageQueued(m); },
          [&](const core::ChatMsgReceived& m) {
            // Only viewer-count records change state; every other chat record is dropped here.
            if (m.Msg.Type == "viewers") {
              std::lock_guard lock(Status.Mu);
              Status.Viewers = m.Msg.Count;
            }
            return Cmd();
          },
          [&](const core::PaneSpawnedMsg& m) { return onPaneSpawned(m); },
          [&](const core::PaneClosedMsg& m) { return onPaneClosed(m); },
          [&](const core::FKeyActionMsg& m) { return onFKey(m); },
          [&](const core::UptimeTickMsg&) { return onUptimeTick(); },
      },
      msg);
}

Cmd StateMachine::onStartRequest(const core::StartStreamRequestMsg& msg) {
  // The share flag is stored on the machine, and a non-empty resume id in the message wins over
  // the stored one. Example: message id empty and stored ClaudeResumeID "abc" gives "abc".
  ShareProjectInfo = msg.ShareProjectInfo;
  phase = Phase::kStarting;
  {
    std::lock_guard lock(Status.Mu);
    Status.Phase = "starting";
  }
  Status.BroadcastEvent(core::PhaseStartingEvent());
  // The args carry a pointer to Status, so the start task writes into the same shared status the
  // UI reads.
  StartStreamArgs args{ResumeSessionID, BroadcastID, &Status,
                       msg.ClaudeResumeID.empty() ? ClaudeResumeID : msg.ClaudeResumeID,
                       ShareProjectInfo};
  // The function and args are captured by value, so the task holds no reference to the machine's
  // members.
  auto start = m_effects.StartStream;
  return Cmd::FromTask([start, args]() -> std::optional<core::UiMsg> { return start(args); });
}

Cmd StateMachine::onStreamStarted(const core::StreamStartedMsg& msg) {
  phase = Phase::kLive;
  SessionID = msg.SessionID;
  BroadcastID = msg.BroadcastID;
  TtydPID = msg.PID;
  // The main pane's start time is kept only when it belongs to the same ttyd pid. Example: PID
  // 4121 with MainPane->TtydPID 4121 takes its start time; a null MainPane gives 0.
  TtydStartTime =
      msg.MainPane && msg.MainPane->TtydPID == msg.PID ? msg.MainPane->TtydStartTime : 0;
  ClaudeSessionID = msg.ClaudeSessionID;
  // Every later status-line edit, image count and pane kill targets this session name.
  TmuxSession = "quorlane-" + SessionID;
  // Replaces the status-left that stream start set, and adds the broadcast path.
  m_effects.Tmux({"set-option", "-t", TmuxSession, "status-left",
                  fmt::format(" 🔴 ORVANT LIVE  /live/{} ", BroadcastID)});
  StartTime = std::chrono::steady_clock::now();
  if (msg.MainPane) {
    // The pane list restarts with the main pane alone at index 0; F3 and F4 index into it.
    Panes = {*msg.MainPane};
    ActivePaneIdx = 0;
  }
  {
    std::lock_guard lock(Status.Mu);
    Status.SessionID = SessionID;
    Status.BroadcastID = BroadcastID;
    Status.URL = msg.URL;
    Status.Phase = "live";
    Status.ClaudeSessionID = ClaudeSessionID;
    Status.TmuxSession = TmuxSession;
  }
  // Killing the lobby ends the user's attachment to it; start-up then attaches the broadcast.
  auto tmux = m_effects.Tmux;
  const auto delay = m_effects.LobbyKillDelay;
  // The task is stoppable so the delay can be cut short, but the kill still runs after an
  // interrupted sleep.
  Cmd killLobby = Cmd::FromStoppableTask([tmux, delay](std::stop_token stop) -> std::optional<core::UiMsg> {
    ui::SleepFor(stop, delay);
    tmux({"kill-session", "-t", "quorlane-lobby"});
    return std::nullopt;
  });
  Status.BroadcastEvent(core::PhaseLiveEvent(SessionID));
  // Starts the lobby kill and the first uptime tick together; from then on each tick rearms
  // itself.
  return Cmd::Batch({std::move(killLobby), uptimeTick()});
}

Cmd StateMachine::onStreamError(const core::StreamErrorMsg& msg) {
  // A failure while waiting or starting returns to waiting, reports the error and sets the shared
  // phase to "menu". In any other phase only the local phase changes, to kMenu, and no event is
  // sent.
  if (phase == Phase::kWaiting || phase == Phase::kStarting) {
    phase = Phase::kWaiting;
    {
      std::lock_guard lock(Status.Mu);
      Status.Phase = "menu";
    }
    Status.BroadcastEvent(core::ErrorEvent(msg.Err.message));
  } else {
    phase = Phase::kMenu;
  }
  return {};
}

Cmd StateMachine::onControlStop(const core::ControlStopMsg& msg) {
  // A stop that has begun always completes: a second F10, the agent's stop or the user
  // leaving during the flush must not end the loop under it.
  if (phase == Phase::kStopping) return {};
  // Outside live, a stop has no broadcast to end, so it only quits the loop.
  if (phase != Phase::kLive) return Cmd::Quit();
  phase = Phase::kStopping;
  {
    std::lock_guard lock(Status.Mu);
    Status.Phase = "stopping";
  }
  // The stop texts go as they are into the end event; Panes and the main ttyd's pid and start time
  // let the stop kill each ttyd.
  StopStreamArgs args{SessionID, msg, Panes, TtydPID, ResumeMode, TmuxSession, TtydStartTime};
  // Not stoppable: even a loop that ends for another reason waits for the end event and
  // the clean-up.
  auto stop = m_effects.StopStream;
  return Cmd::FromTask([stop, args]() -> std::optional<core::UiMsg> { return stop(args); });
}

Cmd StateMachine::onImageQueued(const core::ImageQueuedMsg& msg) {
  // Both the list and the counter grow; the counter, not the list size, is what the shared status
  // and status line show.
  PendingImages.push_back(msg.Img);
  ++ImageApprovals;
  {
    std::lock_guard lock(Status.Mu);
    Status.PendingImages = ImageApprovals;
  }
  // Example: after three queued images the status-right reads " +3 imgs | LIVE ".
  if (!TmuxSession.empty()) {
    m_effects.Tmux({"set-option", "-t", TmuxSession, "status-right",
                    fmt::format(" +{} imgs | LIVE ", ImageApprovals)});
  }
  return {};
}

Cmd StateMachine::onPaneSpawned(const core::PaneSpawnedMsg& msg) {
  // The pane is added in memory first; the file edit is skipped when the session file cannot be
  // read.
  Panes.push_back(msg.Pane);
  editSessionPanes(SessionID, [&](std::vector<core::SessionFilePaneEntry>& panes) {
    panes.push_back(
        {msg.Pane.PaneId, msg.Pane.ClaudeSessionID, msg.Pane.TtydPID, msg.Pane.TtydStartTime});
  });
  return {};
}

Cmd StateMachine::onPaneClosed(const core::PaneClosedMsg& msg) {
  // A close error is only logged and the removal still runs. A failed F2 spawn also arrives here,
  // with an id that is not in Panes, so nothing is erased.
  if (msg.Err) {
    core::WriteStderrLine(fmt::format("[pane] close error for {}: {}", msg.PaneId, msg.Err->message));
  }
  auto it = std::find_if(Panes.begin(), Panes.end(),
                         [&](const core::PaneInfo& p) { return p.PaneId == msg.PaneId; });
  if (it != Panes.end()) Panes.erase(it);
  // Clamps the active index to the last remaining pane. Example: panes main, pane2, pane3 with
  // index 2; pane3 closes, so the size is 2 and the index becomes 1; with every pane gone it is 0.
  if (ActivePaneIdx >= static_cast<int>(Panes.size())) {
    ActivePaneIdx = Panes.empty() ? 0 : static_cast<int>(Panes.size()) - 1;
  }
  editSessionPanes(SessionID, [&](std::vector<core::SessionFilePaneEntry>& panes) {
    std::erase_if(panes, [&](const core::SessionFilePaneEntry& e) { return e.PaneID == msg.PaneId; });
  });
  return {};
}

Cmd StateMachine::onFKey(const core::FKeyActionMsg& msg) {
  // Function keys act only while live.
  if (phase != Phase::kLive) return {};
  const int count = static_cast<int>(Panes.size());
  if (msg.Key == "f2") {
    // New ids follow the pane count: with 2 panes, F2 asks for "pane3" named "Pane 3". After a
    // close the count drops, so an id can be asked for again.
    SpawnPaneArgs args{TmuxSession, SessionID, fmt::format("pane{}", count + 1),
                       fmt::format("Pane {}", count + 1), &Status};
    auto spawn = m_effects.SpawnPane;
    return Cmd::FromTask([spawn, args]() -> std::optional<core::UiMsg> {
      auto pane = spawn(args);
      // A failed spawn comes back as a close of the requested id, carrying the error for
      // onPaneClosed to log.
      if (!pane) return core::PaneClosedMsg{args.PaneID, pane.error()};
      return core::PaneSpawnedMsg{*pane};
    });
  }
  if (msg.Key == "f3") {
    // F3 moves left and F4 moves right, stopping at the ends without wrapping; observers are told
    // only about real moves.
    if (ActivePaneIdx > 0) {
      --ActivePaneIdx;
      m_effects.NotifyActivePaneChange(Panes, ActivePaneIdx);
    }
    return {};
  }
  if (msg.Key == "f4") {
    if (ActivePaneIdx < count - 1) {
      ++ActivePaneIdx;
      m_effects.NotifyActivePaneChange(Panes, ActivePaneIdx);
    }
    return {};
  }
  // F5 closes the active pane, but never the last one left.
  if (msg.Key == "f5" && count > 1) {
    // Copied by value, so the task holds nothing that points into Panes.
    const core::PaneInfo pane = Panes[ActivePaneIdx];
    const std::string session = TmuxSession;
    auto tmux = m_effects.Tmux;
    auto kill = m_effects.KillProcess;
    return Cmd::FromTask([pane, session, tmux, kill]() -> std::optional<core::UiMsg> {
      // The ttyd is killed by pid and start time before its sessions go. The returned
      // PaneClosedMsg then removes the pane from Panes and from the file.
      if (pane.TtydPID > 0) kill(pane.TtydPID, pane.TtydStartTime);
      tmux({"kill-session", "-t", session + "-ttyd-" + pane.PaneId});
      tmux({"kill-window", "-t", session + ":" + pane.PaneId});
      return core::PaneClosedMsg{pane.PaneId, std::nullopt};
    });
  }
  return {};
}

Cmd StateMachine::onUptimeTick() {
  // A tick that arrives after leaving live is dropped without rearming, which ends the tick chain.
  if (phase != Phase::kLive) return {};
  if (StartTime) {
    // Rounded to whole seconds since StartTime; without a StartTime the last value is kept.
    Uptime = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - *StartTime);
  }
  {
    std::lock_guard lock(Status.Mu);
    Status.Uptime = FormatDuration(Uptime);
  }
  return uptimeTick();
}

Cmd StateMachine::uptimeTick() const {
  // Each tick schedules the next one a period later.
  return Cmd::After(m_effects.UptimeTickPeriod, [] { return core::UiMsg(core::UptimeTickMsg{}); });
}

}  // namespace quorlane::orchestrator
