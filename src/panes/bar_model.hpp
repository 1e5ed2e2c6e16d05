#pragma once
// The F-key bar under each agent window: a reminder of the broadcast's function keys and,
// with more than one agent, a tab strip with the active agent marked. Display only: the
// keys are bound in tmux, and the bar reacts to none.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "panes/client.hpp"
#include "panes/messages.hpp"

namespace quorlane::panes {

class BarModel : public PaneModel {
 public:
  BarModel(std::shared_ptr<const Client> client, bool vscode);

  PaneCmd Init() override;
  PaneCmd Update(PaneMsg msg) override;
  std::string View() const override;

  std::string renderPaneTabs() const;
  std::string renderFKeyRow() const;

  int Width = 0;
  int Height = 0;
  std::vector<core::PaneStatus> Panes;
  bool VSCode = false;
  std::chrono::milliseconds pollEvery = std::chrono::seconds(1);

 private:
  PaneCmd poll() const;
  PaneCmd tick() const;
  std::shared_ptr<const Client> m_client;
};

// A bar for the current state directory; the session id is accepted and not used.
std::unique_ptr<BarModel> NewBarModel(const std::string& sessionID);

// Whether the panes draw the VS Code variant: TERM_PROGRAM is exactly "vscode".
bool VSCodeVariant();

}  // namespace quorlane::panes
