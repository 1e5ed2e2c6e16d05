/*
 * Runs the F-key bar pane. Init starts a poll of the control API's pane list and a timer, and each
 * tick message starts another poll and another timer, so polling repeats every pollEvery. Poll
 * results arrive as statusUpdatedMsg and replace Panes, while size messages set Width and Height.
 * View draws the function-key row, with a tab strip above it when there is more than one agent.
 */
#include "panes/bar_model.hpp"

#include "panes/layout.hpp"
#include "panes/theme.hpp"
#include "platform/format.hpp"

namespace quorlane::panes {

bool VSCodeVariant() {
  return Getenv("TERM_PROGRAM") == "vscode";
}

std::unique_ptr<BarModel> NewBarModel(const std::string& /*sessionID*/) {
  return std::make_unique<BarModel>(std::make_shared<Client>(NewClient()), VSCodeVariant());
}

BarModel::BarModel(std::shared_ptr<const Client> client, bool vscode)
    : VSCode(vscode), m_client(std::move(client)) {}

PaneCmd BarModel::poll() const {
  return PaneCmd::FromStoppableTask(
      [client = m_client](std::stop_token stop) -> std::optional<PaneMsg> {
        statusUpdatedMsg update;
        // Only a successful GetPanes fills Panes. On failure the message carries an empty
        // optional, which Update reads as "keep the old list".
        if (auto panes = client->GetPanes(stop)) update.Panes = std::move(*panes);
        return update;
      });
}

PaneCmd BarModel::tick() const {
  return PaneCmd::After(pollEvery, [] { return PaneMsg(statusTickMsg{}); });
}

PaneCmd BarModel::Init() {
  return PaneCmd::Batch({poll(), tick()});
}

PaneCmd BarModel::Update(PaneMsg msg) {
  // A tick returns a new poll together with the next timer; without the timer, polling would stop
  // after one round.
  if (std::holds_alternative<statusTickMsg>(msg)) return PaneCmd::Batch({poll(), tick()});
  if (auto* size = std::get_if<ui::WindowSizeMsg>(&msg)) {
    Width = size->Width;
    Height = size->Height;
  } else if (auto* update = std::get_if<statusUpdatedMsg>(&msg)) {
    // A failed poll keeps the last list, so the tabs show the last known agents.
    if (update->Panes) Panes = std::move(*update->Panes);
  }
  return {};
}

std::string BarModel::renderPaneTabs() const {
  const ui::Style faint = ui::Style().Faint();
  std::string line = " ";
  for (size_t i = 0; i < Panes.size(); ++i) {
    if (i > 0) line += " │ ";
    // Each name is cut to its first 12 bytes so the tabs stay short.
    const std::string name = firstBytes(Panes[i].Name, 12);
    line += Panes[i].Active ? FKeyAction().Render("▸ " + name) : faint.Render(name);
  }
  return line;
}

std::string BarModel::renderFKeyRow() const {
  struct Entry {
    const char* key;
    const char* vscodeKey;
    const char* label;
  };
  static constexpr Entry kEntries[] = {
      {"F1", "^b1", " Info"},    {"F2", "^b2", " New"},   {"F3", "^b3", " ◀ Agent"},
      {"F4", "^b4", " Agent ▶"}, {"F5", "^b5", " Close"}, {"F6", "^b6", " Restart"},
      {"F9", "^b9", " Help"},    {"F10", "^b0", " Stop"},
  };
  std::string line = " ";
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    if (i > 0) line += ' ';
    // In the VS Code variant, each key shows as its ^b chord; for example, F10 appears as ^b0.
    line += RenderFKeyEntry(VSCode ? kEntries[i].vscodeKey : kEntries[i].key, kEntries[i].label);
  }
  return line;
}

std::string BarModel::View() const {
  // Width 0 means no size message has arrived yet, so nothing is drawn.
  if (Width == 0) return {};
  if (Panes.size() > 1) return renderPaneTabs() + "\n" + renderFKeyRow();
  return renderFKeyRow();
}

}  // namespace quorlane::panes
