/*
 * Backs the info pane: the lobby menu, its sessions and settings sub-views, and the broadcast
 * status from the control API. Init starts four things at once: a status poll, its repeat timer,
 * the lobby animation timer and a scan of earlier Claude Code conversations. Their messages return
 * through Update, which stores status and pane lists, advances the animation and keeps the scanned
 * sessions. handleKey moves between the main menu and the sub-view named in SubView. Starting a
 * broadcast sends the two settings and an optional resume id through the startStream hook on a
 * background task.
 */
#include "panes/info_model.hpp"

#include <ctime>

#include "core/session_registry.hpp"
#include "panes/bar_model.hpp"

namespace quorlane::panes {
namespace {

// The number of session rows shown at once; SessionScroll is the index of the first visible row.
constexpr int kVisibleSessions = 6;

std::string formatLastUpdated(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r is the reentrant form, usable from the scan's background task. The formatted
  // result is 16 characters, well inside the 32-byte buffer.
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
  return buffer;
}

}  // namespace

std::vector<sessionEntry> ScanSessionEntries(std::stop_token stop) {
  std::vector<sessionEntry> entries;
  for (const auto& info : core::ScanClaudeSessions(stop)) {
    entries.push_back(sessionEntry{info.SessionID, info.FirstPrompt,
                                   formatLastUpdated(info.LastUpdated), info.MessageCount});
  }
  return entries;
}

std::unique_ptr<InfoModel> NewInfoModel(const std::string& sessionID) {
  return std::make_unique<InfoModel>(std::make_shared<Client>(NewClient()), sessionID,
                                     VSCodeVariant());
}

InfoModel::InfoModel(std::shared_ptr<const Client> client, std::string sessionID, bool vscode)
    : SessionID(std::move(sessionID)), VSCode(vscode), m_client(std::move(client)) {
  // scanSessions and startStream are replaceable function members, and loadSessions and start do
  // nothing when the relevant one is empty. The default startStream ignores the POST's result.
  scanSessions = ScanSessionEntries;
  startStream = [client = m_client](bool prompts, bool project, const std::string& resume) {
    (void)client->PostStartStream(prompts, project, resume);
  };
}

PaneCmd InfoModel::poll() const {
  // The stop token reaches the requests, so quitting never waits for a slow orchestrator.
  return PaneCmd::FromStoppableTask(
      [client = m_client](std::stop_token stop) -> std::optional<PaneMsg> {
        auto status = client->GetStatus(stop);
        // A failed status request skips the pane request, and the error text is returned in place
        // of an update.
        if (!status) return statusErrorMsg{status.error().message};
        statusUpdatedMsg update;
        update.Status = std::move(*status);
        // Panes is filled only on success. An empty optional tells Update to keep the old list.
        if (auto panes = client->GetPanes(stop)) update.Panes = std::move(*panes);
        return update;
      });
}

PaneCmd InfoModel::statusTick() const {
  return PaneCmd::After(pollEvery, [] { return PaneMsg(statusTickMsg{}); });
}

PaneCmd InfoModel::lobbyTick() const {
  return PaneCmd::After(lobbyEvery, [] { return PaneMsg(LobbyTickMsg{}); });
}

PaneCmd InfoModel::loadSessions() const {
  if (!scanSessions) return {};
  return PaneCmd::FromStoppableTask(
      [scan = scanSessions](std::stop_token stop) -> std::optional<PaneMsg> {
        return sessionsLoadedMsg{scan(stop)};
      });
}

PaneCmd InfoModel::Init() {
  return PaneCmd::Batch({poll(), statusTick(), lobbyTick(), loadSessions()});
}

PaneCmd InfoModel::start(const std::string& claudeResumeId) {
  // Setting Phase at once also makes handleKey ignore menu keys until a poll reports another
  // phase, so a second press cannot start twice.
  Phase = "starting";  // the next poll replaces it with the orchestrator's phase
  if (!startStream) return {};
  // The settings are captured by value at the moment of the key press, so a later toggle does not
  // change this request.
  return PaneCmd::FromTask([fn = startStream, prompts = PromptSharing, project = ShareProjectInfo,
                            claudeResumeId]() -> std::optional<PaneMsg> {
    fn(prompts, project, claudeResumeId);
    return std::nullopt;
  });
}

LobbyState InfoModel::lobbyState() const {
  return LobbyState{Width, Height, lobbyFrame, lobbyPhase, lobbyTransFrame, MenuIndex};
}

PaneCmd InfoModel::Update(PaneMsg msg) {
  if (std::holds_alternative<statusTickMsg>(msg)) return PaneCmd::Batch({poll(), statusTick()});
  if (std::holds_alternative<LobbyTickMsg>(msg)) {
    // advanceLobby works on a copy. Only the three animation fields are written back, so Width,
    // Height and MenuIndex are not changed by it.
    LobbyState state = lobbyState();
    advanceLobby(state);
    lobbyFrame = state.lobbyFrame;
    lobbyPhase = state.lobbyPhase;
    lobbyTransFrame = state.lobbyTransFrame;
    return lobbyTick();
  }
  if (auto* size = std::get_if<ui::WindowSizeMsg>(&msg)) {
    Width = size->Width;
    Height = size->Height;
    return {};
  }
  if (auto* update = std::get_if<statusUpdatedMsg>(&msg)) {
    if (update->Status) {
      const StatusResponse& s = *update->Status;
      Phase = s.Phase;
      Viewers = s.Viewers;
      Uptime = s.Uptime;
      // Empty strings from the orchestrator keep the previous SessionID, URL and PinCode. Phase,
      // Viewers and Uptime are always taken, and Panes changes only together with a status.
      if (!s.SessionID.empty()) SessionID = s.SessionID;
      if (!s.URL.empty()) URL = s.URL;
      if (!s.PinCode.empty()) PinCode = s.PinCode;
      if (update->Panes) Panes = std::move(*update->Panes);
    }
    return {};
  }
  if (auto* loaded = std::get_if<sessionsLoadedMsg>(&msg)) {
    Sessions = std::move(loaded->Sessions);
    // A shorter list can leave the cursor past its end. For example, index 7 with 5 sessions
    // resets both cursor and scroll to the top.
    if (SessionIndex >= static_cast<int>(Sessions.size())) SessionIndex = 0, SessionScroll = 0;
    return {};
  }
  if (auto* key = std::get_if<ui::KeyMsg>(&msg)) return handleKey(key->Key);
  return {};
}

PaneCmd InfoModel::handleKey(const std::string& key) {
  const bool down = key == "j" || key == "down";
  const bool up = key == "k" || key == "up";
  // While live or starting, only the quit keys act and the menu is inert.
  if (Phase == "live" || Phase == "starting") {
    if (key == "q" || key == "ctrl+c") return PaneCmd::Quit();
    return {};
  }
  if (SubView == "sessions") {
    const int count = static_cast<int>(Sessions.size());
    if (down) {
      if (SessionIndex < count - 1) {
        ++SessionIndex;
        // The scroll follows the cursor down. With 6 visible rows, moving from index 5 to 6 at
        // scroll 0 sets the scroll to 1, so rows 1 to 6 show.
        if (SessionIndex >= SessionScroll + kVisibleSessions) {
          SessionScroll = SessionIndex - (kVisibleSessions - 1);
        }
      }
    } else if (up) {
      if (SessionIndex > 0) {
        --SessionIndex;
        // Moving above the first visible row scrolls up to put the cursor at the top.
        if (SessionIndex < SessionScroll) SessionScroll = SessionIndex;
      }
    } else if (key == "esc") {
      SubView = "";
    } else if (key == "enter") {
      SubView = "";
      // Choosing a conversation starts the broadcast with Claude Code resuming it.
      if (SessionIndex >= 0 && SessionIndex < count)
        return start(Sessions[static_cast<size_t>(SessionIndex)].sessionId);
    }
    return {};
  }
  if (SubView == "settings") {
    if (key == " " || key == "enter") {
      // Settings row 0 toggles prompt sharing and row 1 toggles project info; the cursor moves
      // only between these two rows.
      if (SettingsIndex == 0) PromptSharing = !PromptSharing;
      if (SettingsIndex == 1) ShareProjectInfo = !ShareProjectInfo;
    } else if (down) {
      if (SettingsIndex == 0) SettingsIndex = 1;
    } else if (up) {
      if (SettingsIndex == 1) SettingsIndex = 0;
    } else if (key == "esc") {
      SubView = "";
    }
    return {};
  }
  if (up) {
    if (MenuIndex > 0) --MenuIndex;
  } else if (down) {
    // The menu indices run from 0 to 3. Choosing index 3 quits through the default case.
    if (MenuIndex < 3) ++MenuIndex;
  } else if (key == "q" || key == "ctrl+c") {
    return PaneCmd::Quit();
  } else if (key == " " || key == "enter") {
    switch (MenuIndex) {
      case 0:
        return start("");
      case 1:
        SubView = "sessions";
        return loadSessions();  // fresh list: conversations may have been added meanwhile
      case 2:
        SubView = "settings";
        return {};
      default:
        return PaneCmd::Quit();
    }
  }
  return {};
}

// The namespace-qualified call reaches the free function viewLobby, not this member, and passes it
// the current state and the menu texts.
std::string InfoModel::viewLobby() const {
  return panes::viewLobby(lobbyState(), menuItems, menuDescs);
}

}  // namespace quorlane::panes
