#pragma once
// The help screen: a static keyboard reference with a function-key legend on its last line.

#include <chrono>
#include <string>

#include "panes/messages.hpp"

namespace quorlane::panes {

class HelpModel : public PaneModel {
 public:
  explicit HelpModel(bool vscode = false) : VSCode(vscode) {}

  PaneCmd Init() override;
  PaneCmd Update(PaneMsg msg) override;
  std::string View() const override;

  int Width = 0;
  int Height = 0;
  bool VSCode = false;
  // The screen is redrawn this often.
  std::chrono::milliseconds redrawEvery = std::chrono::seconds(30);
};

}  // namespace quorlane::panes
