/*
 * Draws the help screen: a fixed keyboard reference for the broadcast keys, tmux and Claude Code,
 * with a three-key legend pinned to the bottom. Init starts a redraw timer and each tick message
 * restarts it, so a tick arrives every redrawEvery even without input. q or ctrl+c quits, and size
 * messages set Width and Height. In the VS Code variant, each function key is shown as its ^b
 * chord.
 */
#include "panes/help_model.hpp"

#include <vector>

#include "panes/layout.hpp"
#include "panes/theme.hpp"

namespace quorlane::panes {
namespace {

struct KeyLine {
  std::string key;
  std::string description;
};

// Each call schedules a single tick. Update schedules the next one, which keeps the chain going.
PaneCmd redrawTimer(std::chrono::milliseconds every) {
  return PaneCmd::After(every, [] { return PaneMsg(helpTickMsg{}); });
}

}  // namespace

PaneCmd HelpModel::Init() {
  return redrawTimer(redrawEvery);
}

PaneCmd HelpModel::Update(PaneMsg msg) {
  // The tick carries no data and changes no state. Returning the next timer is what keeps the
  // periodic tick alive.
  if (std::holds_alternative<helpTickMsg>(msg)) return redrawTimer(redrawEvery);
  if (auto* key = std::get_if<ui::KeyMsg>(&msg)) {
    if (key->Key == "q" || key->Key == "ctrl+c") return PaneCmd::Quit();
  } else if (auto* size = std::get_if<ui::WindowSizeMsg>(&msg)) {
    Width = size->Width;
    Height = size->Height;
  }
  return {};
}

std::string HelpModel::View() const {
  // Nothing is drawn until the first size message gives a width.
  if (Width == 0) return {};
  const ui::Style title = ui::Style().Foreground(AccentColor).Bold();
  const ui::Style heading = ui::Style().Bold().Underline();
  const ui::Style key = ui::Style().Foreground(AccentColor).Bold();
  const ui::Style dim = ui::Style().Faint();
  // P prefixes the digit keys, so the first entry reads F1 normally and ^b1 in VS Code.
  const std::string P = VSCode ? "^b" : "F";

  std::vector<std::string> lines;
  auto keyLines = [&](const std::vector<KeyLine>& table) {
    // The description texts carry their own leading spaces, so they line up after keys of
    // different widths.
    for (const auto& row : table) lines.push_back(Indented(key(row.key), 3) + row.description);
  };
  auto section = [&](const char* name) {
    lines.emplace_back();
    lines.push_back(Indented(heading(name)));
    lines.emplace_back();
  };
  std::string rule;
  // The rule is 50 columns wide. It is built by repetition because ─ is a multi-byte character.
  for (int i = 0; i < 50; ++i) rule += "─";

  lines.emplace_back();
  lines.push_back(Indented(title("ORVANT LIVE")) + "  " + dim("Keyboard Reference"));
  lines.push_back(" " + rule);
  lines.emplace_back();
  lines.push_back(Indented(heading("Broadcast Controls")));
  lines.emplace_back();
  // F10 has no P-plus-digit form: in VS Code its chord is ^b0, so that row picks its key text
  // directly.
  keyLines({
      {P + "1", "  Toggle between Info and most recent Coding Agent"},
      {P + "2", "  New Coding Agent (spawn additional Claude)"},
      {P + "3", "  Previous Coding Agent (skips Info / Help)"},
      {P + "4", "  Next Coding Agent (skips Info / Help)"},
      {P + "5", "  Close current Coding Agent"},
      {P + "6", "  Restart Claude in current Coding Agent"},
      // "F9" is a column narrower than "^b9", so it takes one more space.
      {P + "9", VSCode ? "  This help screen" : "   This help screen"},
      {VSCode ? "^b0" : "F10", "  Stop broadcasting"},
  });
  section("tmux Essentials");
  keyLines({
      {"^b d", "      Detach from session (quorlane keeps running)"},
      {"^b z", "      Zoom current pane (toggle fullscreen)"},
      {"^b [", "      Scroll mode (use arrows/PgUp/PgDn, " + key("q") + " to exit)"},
      {"^b c", "      New tmux window"},
      {"^b ,", "      Rename current window"},
      {"^b w", "      Window picker"},
      {"^b t", "      Show clock"},
  });
  section("Claude Code");
  keyLines({
      {"Enter", "     Send message to Claude"},
      {"Esc", "       Cancel current generation"},
      {"/help", "     Show Claude Code help"},
      {"/clear", "    Clear conversation history"},
      {"/compact", "  Compact conversation (reduce context)"},
      {"/cost", "     Show token usage and cost"},
      {"/doctor", "   Check environment health"},
      {"/model", "    Switch Claude model"},
      {"Shift+Tab", " Cycle permission mode"},
  });
  section("Tips");
  const std::string bullet = "   " + dim("•");
  lines.push_back(bullet + " Viewers see your terminal live — they see what you see");
  lines.push_back(bullet + " The Info screen shows your join code and stream link");
  lines.push_back(bullet + " Multiple agents: use " + key(P + "2") + " to spawn, " + key(P + "3") +
                  "/" + key(P + "4") + " to switch");
  lines.push_back(bullet + " Set " + key("QUORLANE_DEBUG=1") + " for verbose logging");
  lines.emplace_back();

  std::string text;
  // Lines are joined with single newlines. The empty last entry leaves the text ending in a
  // newline.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  std::string bottom = " ";
  bottom += VSCode ? RenderFKeyEntry("^b1", " Info") : RenderFKeyEntry("F1", " Info");
  bottom += "  ";
  bottom += VSCode ? RenderFKeyEntry("^b9", " Help") : RenderFKeyEntry("F9", " Help");
  bottom += "  ";
  bottom += VSCode ? RenderFKeyEntry("^b0", " Stop") : RenderFKeyEntry("F10", " Stop");
  // Height goes to placeAtBottom so the legend can sit on the pane's last row under the reference.
  return placeAtBottom(text, bottom, Height);
}

}  // namespace quorlane::panes
