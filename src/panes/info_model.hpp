#pragma once
// The info pane: the broadcast's dashboard. Before the broadcast it shows the animated lobby
// with the start menu, a settings page and the list of the project's Claude Code
// conversations to resume; while starting a progress text; when live the session, join
// link, PIN (also in large digits), agents, a QR code of the viewer URL and the
// function-key legend. It polls the control API once a second.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panes/client.hpp"
#include "panes/lobby.hpp"
#include "panes/messages.hpp"

namespace quorlane::panes {

class InfoModel : public PaneModel {
 public:
  // Gives up early, with an empty list, when the pane quits.
  using SessionScan = std::function<std::vector<sessionEntry>(std::stop_token)>;
  using StartFn = std::function<void(bool promptSharing, bool shareProjectInfo,
                                     const std::string& claudeResumeId)>;

  InfoModel(std::shared_ptr<const Client> client, std::string sessionID, bool vscode);

  PaneCmd Init() override;
  PaneCmd Update(PaneMsg msg) override;
  std::string View() const override;

  // The pages, exposed for tests.
  std::string viewLive() const;
  std::string viewStarting() const;
  std::string viewSettings() const;
  std::string viewSessions() const;
  std::string viewLobby() const;
  std::string renderInfoFKeyRow() const;

  int Width = 0;
  int Height = 0;
  std::string Phase = "menu";
  std::string SessionID;
  int Viewers = 0;
  std::string Uptime;
  std::string URL;
  std::string PinCode;
  std::vector<core::PaneStatus> Panes;
  int MenuIndex = 0;
  std::vector<std::string> menuItems = {"Start Streaming", "Resume Session", "Settings", "Quit"};
  std::vector<std::string> menuDescs = {"Launch tmux + Claude", "Pick a previous Claude session",
                                        "Configure broadcast options", "Exit quorlane"};
  std::string SubView;
  int lobbyFrame = 0;
  int lobbyPhase = 0;
  int lobbyTransFrame = 0;
  bool PromptSharing = true;
  bool ShareProjectInfo = true;
  int SettingsIndex = 0;
  std::vector<sessionEntry> Sessions;
  int SessionIndex = 0;
  int SessionScroll = 0;
  bool VSCode = false;

  // Waits and outside work, replaceable in tests.
  std::chrono::milliseconds pollEvery = std::chrono::seconds(1);
  std::chrono::milliseconds lobbyEvery = std::chrono::milliseconds(50);
  SessionScan scanSessions;  // the project's Claude Code conversations, newest first
  StartFn startStream;       // posts the start request; its result is ignored

 private:
  PaneCmd poll() const;
  PaneCmd statusTick() const;
  PaneCmd lobbyTick() const;
  PaneCmd loadSessions() const;
  PaneCmd start(const std::string& claudeResumeId);
  PaneCmd handleKey(const std::string& key);
  LobbyState lobbyState() const;

  std::shared_ptr<const Client> m_client;
};

// Lists the current project's Claude Code conversations for the resume page.
std::vector<sessionEntry> ScanSessionEntries(std::stop_token stop = {});

// An info pane for the current state directory, starting from the given session id.
std::unique_ptr<InfoModel> NewInfoModel(const std::string& sessionID);

}  // namespace quorlane::panes
