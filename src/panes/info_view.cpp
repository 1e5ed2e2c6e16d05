// The info pane's pages; each is a pure function of the model.

#include <algorithm>
#include <cctype>

#include "panes/big_pin.hpp"
#include "panes/info_model.hpp"
#include "panes/layout.hpp"
#include "panes/theme.hpp"
#include "ui/style.hpp"

namespace quorlane::panes {
namespace {

// The live page pads left-column lines to this width before appending the QR code; side-by-side
// layout also needs at least this many columns beyond the code's width.
constexpr const char* kSystemTitle = "ORVANTA BROADCAST SYSTEM";
constexpr int kLeftColumnWidth = 54;

const ui::Style& titleStyle() {
  static const ui::Style style = ui::Style().Foreground(AccentColor).Bold();
  return style;
}
const ui::Style& dimStyle() {
  static const ui::Style style = ui::Style().Faint();
  return style;
}
const ui::Style& liveStyle() {
  static const ui::Style style = ui::Style().Foreground(SuccessColor).Bold();
  return style;
}
const ui::Style& labelStyle() {
  static const ui::Style style = ui::Style().Foreground("#666666").Bold();
  return style;
}
const ui::Style& agentStyle() {
  static const ui::Style style = ui::Style().Foreground("#CCCCCC");
  return style;
}

// A zero or negative n yields an empty string.
std::string repeat(const char* piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The 41-dash faint rule drawn under the titles of the starting, settings and sessions pages.
std::string dimRule() {
  return dimStyle()(repeat("─", 41));
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// scheme + "://" + host + "/join" when url has a scheme and a host; empty otherwise.
std::string joinURL(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return {};
  const std::string scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  // When none of "/?#" follows the host, find_first_of returns npos, and substr clamps the
  // over-long count to the end of url.
  std::string host = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return {};
  return scheme + "://" + host + "/join";
}

// Returns one leading space and the entries separated by two spaces, used as the key hint line on
// the settings and sessions pages.
std::string legend(std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::string line = " ";
  bool first = true;
  for (const auto& [key, label] : entries) {
    if (!first) line += "  ";
    line += RenderFKeyEntry(key, label);
    first = false;
  }
  return line;
}

}  // namespace

// Before the first size message both dimensions are 0, so nothing is drawn. Phase takes priority
// over SubView, so a live or starting broadcast hides any open settings or sessions page.
std::string InfoModel::View() const {
  if (Width == 0 || Height == 0) return {};
  if (Phase == "live") return placeAtBottom(viewLive(), renderInfoFKeyRow(), Height);
  if (Phase == "starting") return viewStarting();
  if (SubView == "settings") return viewSettings();
  if (SubView == "sessions") return viewSessions();
  return viewLobby();
}

// In VSCode mode the ^b chords and the shorter arrow labels are shown instead of the function
// keys. Entries are spread across Width by justifyAcrossWidth.
std::string InfoModel::renderInfoFKeyRow() const {
  struct Entry {
    const char* key;
    const char* label;
    const char* vscodeKey;
    const char* vscodeLabel;
  };
  static constexpr Entry kEntries[] = {
      {"F1", " Coding Agent", "^b1", " Coding Agent"},
      {"F2", " New", "^b2", " New"},
      {"F3", " ◀ Agent", "^b3", " ◀"},
      {"F4", " Agent ▶", "^b4", " ▶"},
      {"F5", " Close", "^b5", " Close"},
      {"F6", " Restart", "^b6", " Restart"},
      {"F9", " Help", "^b9", " Help"},
      {"F10", " Stop", "^b0", " Stop"},
  };
  std::vector<std::string> entries;
  for (const auto& e : kEntries) {
    entries.push_back(VSCode ? RenderFKeyEntry(e.vscodeKey, e.vscodeLabel)
                             : RenderFKeyEntry(e.key, e.label));
  }
  return justifyAcrossWidth(entries, Width);
}

std::string InfoModel::viewStarting() const {
  // A fixed checklist; it reads no model state.
  return joinLines({"", Indented(titleStyle()(kSystemTitle)), Indented(dimRule()), "",
                    "  Starting broadcast...", "", "  [✓] Creating tmux session",
                    "  [✓] Starting Claude Code", "  [ ] Connecting to server...", "",
                    "  > Please wait..."});
}

std::string InfoModel::viewLive() const {
  // Falls back to 80 columns when called with no width, as the page methods may be called
  // directly.
  const int W = Width < 1 ? 80 : Width;
  const std::string header = joinLeftRight(liveStyle()("● LIVE"), titleStyle()(kSystemTitle), W);
  const std::string rule = Indented(dimStyle()(repeat("─", std::max(W - 2, 1))));

  std::vector<std::string> left = {
      Indented(labelStyle()("SESSION")),
      "  ID:       " + SessionID,
      "  Uptime:   " + Uptime,
      "  Viewers:  " + liveStyle()(std::to_string(Viewers)),
      "",
  };
  // The JOIN block appears only when a link or a PIN is known.
  if (!PinCode.empty() || !URL.empty()) {
    left.push_back(Indented(labelStyle()("JOIN")));
    if (!URL.empty()) left.push_back("  LINK:  " + URL);
    if (!PinCode.empty()) {
      std::string pinLine = "  PIN:   " + PinCode;
      // The short join address is added beside the PIN only when URL has a valid scheme and host.
      if (const std::string join = joinURL(URL); !join.empty()) {
        pinLine += "   " + dimStyle()("(" + join + ")");
      }
      left.push_back(pinLine);
      left.emplace_back();
      for (const auto& row : renderBigPIN(PinCode)) left.push_back("  " + row);
      std::string spaced;
      // Characters land 13 columns apart: the first at offset 2 of spaced, the next at 15.
      for (size_t i = 0; i < PinCode.size(); ++i) {
        if (i > 0) spaced += "       ";
        spaced += std::string("  ") + PinCode[i] + "   ";
      }
      left.push_back("  " + dimStyle()(spaced));
    }
    left.emplace_back();
  }
  if (!Panes.empty()) {
    left.push_back(Indented(labelStyle()("AGENTS  (" + std::to_string(Panes.size()) + ")")));
    for (const auto& pane : Panes) {
      // The active agent gets the arrow marker and the title style, the others plain grey.
      if (pane.Active) {
        left.push_back(" ▸ " + titleStyle()("Claude — " + pane.Name));
      } else {
        left.push_back("   " + agentStyle()("Claude — " + pane.Name));
      }
    }
    left.emplace_back();
  }

  std::vector<std::string> qr;
  int Q = 0;
  // With no URL there is no code and Q stays 0, which forces the stacked layout below.
  if (!URL.empty()) {
    qr = renderQRCode(URL);
    Q = qrModuleWidth(URL);
  }
  std::vector<std::string> body;
  // Stacked layout is used when there is no code or the pane is narrower than Q + 54. Example: W
  // 80, Q 29 needs 83, so the code goes under the text, indented max(2, 51 / 2) = 25.
  if (Q < 1 || W < Q + kLeftColumnWidth) {
    body = left;
    if (!qr.empty()) {
      body.emplace_back();
      const std::string indent(static_cast<size_t>(std::max(2, (W - Q) / 2)), ' ');
      for (const auto& line : qr) body.push_back(indent + line);
      body.emplace_back();
    }
  } else {
    // The code starts one line below the top of the left column.
    const size_t n = std::max(left.size(), qr.size() + 1);
    for (size_t i = 0; i < n; ++i) {
      // padToWidth never truncates, so a left line wider than 54 columns pushes that QR row to the
      // right.
      std::string line = padToWidth(i < left.size() ? left[i] : "", kLeftColumnWidth);
      if (i >= 1 && i <= qr.size()) line += qr[i - 1];
      body.push_back(std::move(line));
    }
  }
  std::vector<std::string> lines = {"", header, rule, ""};
  lines.insert(lines.end(), body.begin(), body.end());
  return joinLines(lines);
}

std::string InfoModel::viewSettings() const {
  struct Setting {
    const char* name;
    const char* description;
    bool value;
  };
  const Setting settings[] = {
      {"Share prompts with viewers", "Show Claude prompts in the viewer overlay", PromptSharing},
      {"Share project info", "Send workspace/project name to viewers", ShareProjectInfo},
  };
  std::vector<std::string> lines = {"", Indented(titleStyle()("SETTINGS")), Indented(dimRule()),
                                    ""};
  // The bound 2 matches the two entries of settings.
  for (int i = 0; i < 2; ++i) {
    const Setting& s = settings[i];
    // SettingsIndex selects the row with the arrow; the box shows x when the option is on.
    lines.push_back(std::string(i == SettingsIndex ? "  ▸" : "   ") + " [" + (s.value ? "x" : " ") +
                    "] " + s.name);
    lines.push_back("      " + dimStyle()(s.description));
    lines.emplace_back();
  }
  lines.push_back(legend({{"↑↓", " Navigate"}, {"⏎", " Toggle"}, {"Esc", " Back"}}));
  return joinLines(lines);
}

std::string InfoModel::viewSessions() const {
  std::vector<std::string> lines = {"", Indented(titleStyle()("RESUME SESSION")),
                                    Indented(dimRule()), ""};
  const int count = static_cast<int>(Sessions.size());
  if (count > 0) {
    // A window of at most 6 entries from SessionScroll. Example: 7 sessions and scroll 4 draw
    // entries 4 to 6. A negative scroll starts at 0 but still ends at scroll + 6.
    for (int i = std::max(SessionScroll, 0); i < std::min(count, SessionScroll + 6); ++i) {
      const sessionEntry& e = Sessions[static_cast<size_t>(i)];
      // The id is made printable, then cut to 8 bytes on a character boundary.
      lines.push_back(std::string(i == SessionIndex ? "  ▸" : "   ") + " " +
                      firstBytes(ui::PrintableLine(e.sessionId), 8) + "  " + e.lastUpdated);
      // A prompt may span lines or carry escape bytes: drawn raw it would break the layout
      // or reach the terminal.
      std::string prompt = e.firstPrompt.empty() ? "(no prompt)" : ui::PrintableLine(e.firstPrompt);
      // The length test counts bytes, so multibyte prompts are cut earlier in display columns;
      // firstBytes keeps the cut on a character boundary.
      if (prompt.size() > 50) prompt = firstBytes(prompt, 50) + "...";
      lines.push_back("      " + dimStyle()(prompt));
    }
  } else {
    // An empty list shows a hint about where the conversations are stored instead of rows.
    lines.push_back("  No sessions found for this project.");
    lines.emplace_back();
    lines.push_back("  " + dimStyle()("Sessions are stored in ~/.claude/projects/"));
  }
  lines.emplace_back();
  lines.push_back(legend({{"↑↓", " Navigate"}, {"⏎", " Select"}, {"Esc", " Back"}}));
  return joinLines(lines);
}

}  // namespace quorlane::panes
