/*
 * Draws the animated lobby page into a grid of single-character cells and flattens it to text.
 * advanceLobby moves a LobbyState through splash, transition and menu phases. viewLobby lays out
 * the waves, tower, logo or title, tower label and menu from that state. Waves are drawn first and
 * only onto untouched cells, so later drawing covers them. Styled strings are split by
 * splitStyledSGR, and each character is wrapped in the style sequences so every cell stands alone.
 */
#include "panes/lobby.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <utf8proc.h>

#include "panes/theme.hpp"

namespace quorlane::panes {
namespace {

constexpr const char* kTitle = "ORVANTA BROADCAST SYSTEM";
constexpr const char* kTowerLabel = "▲  BROADCASTING  ▲";
constexpr const char* kMenuHelp = "↑↓ Navigate   ⏎ Select   q Quit";
// Phase 1 lasts 25 ticks, and phase 0 ends when the frame count reaches 40.
constexpr int kTransitionTicks = 25;
constexpr int kSplashTicks = 40;
// The wave cycle length in ticks; each of the three waves is offset by 15.
constexpr int kWavePeriod = 45;

// The UTF-8 characters of text, one string each.
std::vector<std::string> characters(const std::string& text) {
  // A byte utf8proc rejects is kept as a one-byte character, so the loop always advances.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) n = 1;
    out.push_back(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Coordinates outside the grid are ignored, so callers may draw partly off-screen.
void setCell(Grid& grid, int row, int col, const std::string& cell) {
  if (row < 0 || row >= static_cast<int>(grid.size())) return;
  if (col < 0 || col >= static_cast<int>(grid[static_cast<size_t>(row)].size())) return;
  grid[static_cast<size_t>(row)][static_cast<size_t>(col)] = cell;
}

// Pads LIVE to the width of ORVANT so every non-empty line is equally wide.
std::vector<std::string> buildLogo() {
  const std::vector<std::string> top = {
      " ██████╗ ██████╗ ██╗   ██╗ █████╗ ███╗   ██╗████████╗",
      "██╔═══██╗██╔══██╗██║   ██║██╔══██╗████╗  ██║╚══██╔══╝",
      "██║   ██║██████╔╝██║   ██║███████║██╔██╗ ██║   ██║   ",
      "██║   ██║██╔══██╗╚██╗ ██╔╝██╔══██║██║╚██╗██║   ██║   ",
      "╚██████╔╝██║  ██║ ╚████╔╝ ██║  ██║██║ ╚████║   ██║   ",
      " ╚═════╝ ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝  ╚═══╝   ╚═╝   ",
  };
  const std::vector<std::string> bottom = {
      "██╗     ██╗██╗   ██╗███████╗", "██║     ██║██║   ██║██╔════╝",
      "██║     ██║██║   ██║█████╗  ", "██║     ██║╚██╗ ██╔╝██╔══╝  ",
      "███████╗██║ ╚████╔╝ ███████╗", "╚══════╝╚═╝  ╚═══╝  ╚══════╝",
  };
  const int width = ui::DisplayWidth(top[0]);
  std::vector<std::string> logo = top;
  logo.emplace_back();
  // The blank line separates the two words. The spare width goes half to the left (rounded down)
  // and the rest to the right.
  for (const auto& line : bottom) {
    const int free = width - ui::DisplayWidth(line);
    logo.push_back(std::string(static_cast<size_t>(free / 2), ' ') + line +
                   std::string(static_cast<size_t>(free - free / 2), ' '));
  }
  return logo;
}

}  // namespace

const std::vector<std::string>& splashLogo() {
  // Built once, on first use.
  static const std::vector<std::string> logo = buildLogo();
  return logo;
}

const std::vector<std::string>& towerArt() {
  static const std::vector<std::string> tower = {
      "      ▲      ",  "     /│\\     ", "    / │ \\    ", "   /  │  \\   ",
      "  /   │   \\  ", "  \\   │   /  ", "   \\  │  /   ", "    \\ │ /    ",
      "     \\│/     ", "      │      ",  "     ─┴─     ",
  };
  return tower;
}

// Negative sizes yield an empty grid. Each cell starts as exactly " ", which drawArcClipped treats
// as untouched.
Grid makeGrid(int width, int height) {
  return Grid(static_cast<size_t>(std::max(height, 0)),
              std::vector<std::string>(static_cast<size_t>(std::max(width, 0)), " "));
}

// Phase 0 ends on frame 40, then phase 1 counts 25 ticks to phase 2. lobbyFrame keeps growing in
// every phase because it drives the waves.
void advanceLobby(LobbyState& state) {
  state.lobbyFrame++;
  if (state.lobbyPhase == 0 && state.lobbyFrame >= kSplashTicks) {
    state.lobbyPhase = 1;
    state.lobbyTransFrame = 0;
  } else if (state.lobbyPhase == 1) {
    state.lobbyTransFrame++;
    if (state.lobbyTransFrame >= kTransitionTicks) state.lobbyPhase = 2;
  }
}

// Example: "\x1b[1mAB\x1b[0m" gives ("\x1b[1m", "AB", "\x1b[0m"). Without a complete opening
// sequence the whole string is text, and any bytes before the first sequence go into the opening
// part.
std::tuple<std::string, std::string, std::string> splitStyledSGR(const std::string& styled) {
  const size_t a = styled.find("\x1b[");
  if (a == std::string::npos) return {"", styled, ""};
  const size_t b = styled.find('m', a);
  if (b == std::string::npos) return {"", styled, ""};
  std::string open = styled.substr(0, b + 1);
  const size_t z = styled.rfind("\x1b[");
  if (z != std::string::npos && z > b) {
    return {open, styled.substr(b + 1, z - b - 1), styled.substr(z)};
  }
  return {open, styled.substr(b + 1), ""};
}

void placeStyledRunes(Grid& grid, int row, int col, const std::string& styled, int width,
                      int height) {
  // Rows are rejected as a whole, while columns are clipped per character so text may run off
  // either edge.
  if (row < 0 || row >= height) return;
  auto [open, text, close] = splitStyledSGR(styled);
  const auto chars = characters(text);
  for (size_t k = 0; k < chars.size(); ++k) {
    const int x = col + static_cast<int>(k);
    if (x < 0 || x >= width) continue;
    setCell(grid, row, x, open + chars[k] + close);
  }
}

void drawArcClipped(Grid& grid, int cx, int cy, int width, int height, int maxX, double radius,
                    const ui::Style& style) {
  // Longer arcs get more points, but never fewer than 12. Example: radius 5 gives 40 steps.
  const int steps = std::max(12, static_cast<int>(std::trunc(8 * radius)));
  const std::string cell = style.Render(")");
  for (int i = 0; i <= steps; ++i) {
    // Theta runs from pi to 2pi, so sin is never positive, y never exceeds cy, and only the upper
    // half is drawn.
    const double theta = std::numbers::pi + std::numbers::pi * i / steps;
    // std::round rounds halves away from zero.
    const int x = cx + static_cast<int>(std::round(2 * radius * std::cos(theta)));
    const int y = cy + static_cast<int>(std::round(radius * std::sin(theta)));
    if (x < 0 || x >= width || x > maxX || y < 0 || y >= height) continue;
    if (y >= static_cast<int>(grid.size()) ||
        x >= static_cast<int>(grid[static_cast<size_t>(y)].size()))
      continue;
    std::string& target = grid[static_cast<size_t>(y)][static_cast<size_t>(x)];
    // Cells already drawn are kept, so an earlier wave is not overwritten.
    if (target != " ") continue;
    target = cell;
  }
}

std::string viewLobby(const LobbyState& st, const std::vector<std::string>& menuTitles,
                      const std::vector<std::string>& menuDescs) {
  const int W = st.Width, H = st.Height;
  if (W == 0 || H == 0) return {};
  Grid grid = makeGrid(W, H);
  const auto& logo = splashLogo();
  const auto& tower = towerArt();
  const int logoH = static_cast<int>(logo.size());
  const int logoW = ui::DisplayWidth(logo[0]);
  const int towerH = static_cast<int>(tower.size());
  const int towerW = ui::DisplayWidth(tower[0]);

  // x is half the vertical space left after the logo and tower. Example: H 40 with a 13-row logo
  // and 11-row tower gives x 8 and R 5, so in phase 0 the tower top T is 19.
  const int x = (H - logoH - towerH) / 2;
  const int R = x > 3 ? x - 3 : 1;
  int T = 0, C = 0;
  double s = 0;
  switch (st.lobbyPhase) {
    case 0:
      T = logoH + R + 1;
      C = (W - towerW) / 2;
      break;
    case 1: {
      // u runs from -1 to 0, so s eases out from 0 to 1. Example: frame 5 gives u -0.8 and s
      // 0.488.
      const double u = st.lobbyTransFrame / static_cast<double>(kTransitionTicks) - 1;
      s = u * u * u + 1;  // ease-out from 0 to 1
      // At s = 1 this gives T = 6 and C = W / 10, which equal the phase-2 values, so the tower
      // lands with no jump.
      T = logoH + R + static_cast<int>(std::trunc((5 - logoH - R) * s)) + 1;
      C = (W - towerW) / 2 + static_cast<int>(std::trunc((W / 10 - (W - towerW) / 2) * s));
      break;
    }
    default:
      T = 6;
      C = W / 10;
      s = 1;
      break;
  }
  // The menu column sits at about half the width, but at least 8 columns past the tower's final
  // right edge.
  const int M = std::max(W / 2 - 2, W / 10 + towerW + 8);
  int E = W;
  // E slides from W to M with the menu, and waves are clipped at E - 2 so they stop short of the
  // menu.
  if (st.lobbyPhase == 1) E = W - static_cast<int>(std::trunc((W - M) * s));
  if (st.lobbyPhase >= 2) E = M;

  // Waves grow from the tower tip over 45 ticks, 15 ticks apart, fading as they grow.
  const double maxR = 0.85 * std::min(W * 0.5, static_cast<double>(H));
  for (int k = 0; k < 3; ++k) {
    const double f = ((15 * k + st.lobbyFrame) % kWavePeriod) / static_cast<double>(kWavePeriod);
    const double r = maxR * f;
    if (r < 4) continue;
    const double strength = 1 - f;
    const char* colour = strength > 0.7 ? "#FF6B00" : strength > 0.4 ? "#AA4400" : "#552200";
    drawArcClipped(grid, C + towerW / 2, T, W, H, E - 2, r, ui::Style().Foreground(colour).Bold());
  }

  const ui::Style towerStyle = ui::Style().Foreground("#888888");
  for (int line = 0; line < towerH; ++line) {
    const auto chars = characters(tower[static_cast<size_t>(line)]);
    for (size_t pos = 0; pos < chars.size(); ++pos) {
      // Blank tower cells are skipped so waves show through the open parts.
      if (chars[pos] == " ") continue;
      setCell(grid, T + line, C + static_cast<int>(pos), towerStyle.Render(chars[pos]));
    }
  }

  const ui::Style accentBold = ui::Style().Foreground(AccentColor).Bold();
  if (st.lobbyPhase == 0) {
    const int left = (W - logoW) / 2;
    for (int line = 0; line < logoH; ++line) {
      const auto chars = characters(logo[static_cast<size_t>(line)]);
      for (size_t pos = 0; pos < chars.size(); ++pos) {
        // During the splash the logo is centred horizontally with its top at row R.
        setCell(grid, R + line, left + static_cast<int>(pos), accentBold.Render(chars[pos]));
      }
    }
  } else {
    const int titleW = ui::DisplayWidth(kTitle);
    const int col = (W - titleW) / 2;
    const ui::Style titleStyle =
        st.lobbyPhase == 1 && s < 0.4 ? ui::Style().Foreground("#552200").Bold() : accentBold;
    if (H > 1) placeStyledRunes(grid, 1, col, titleStyle.Render(kTitle), W, H);
    if (H > 2) {
      std::string rule;
      for (int i = 0; i < titleW; ++i) rule += "─";
      placeStyledRunes(grid, 2, col, ui::Style().Foreground("#666666").Render(rule), W, H);
    }
    const int labelRow = T + towerH + 1;
    if (labelRow >= 0 && labelRow < H) {
      const ui::Style labelStyle = ui::Style().Foreground(s > 0.5 ? "#FF6B00" : "#552200").Bold();
      placeStyledRunes(grid, labelRow, C + (towerW - ui::DisplayWidth(kTowerLabel)) / 2,
                       labelStyle.Render(kTowerLabel), W, H);
    }
    if (!menuTitles.empty()) {
      // X moves from W (off-screen) to M as s goes from 0 to 1.
      const int X = W + static_cast<int>(std::trunc(s * (M - W)));
      const ui::Style plain = ui::Style().Foreground("#CCCCCC");
      const ui::Style muted = ui::Style().Foreground("#666666");
      const int n = static_cast<int>(menuTitles.size());
      for (int i = 0; i < n; ++i) {
        const std::string& title = menuTitles[static_cast<size_t>(i)];
        // The selection marker is shown only once the menu has settled in phase 2.
        const bool selected = i == st.MenuIndex && st.lobbyPhase == 2;
        const std::string item =
            selected ? accentBold.Render("▸ " + title) : plain.Render("  " + title);
        // Each item takes three rows from row 6: the title, its description and a blank row. The
        // help line follows the last item.
        placeStyledRunes(grid, 6 + 3 * i, X, item, W, H);
        if (static_cast<size_t>(i) < menuDescs.size() &&
            !menuDescs[static_cast<size_t>(i)].empty()) {
          placeStyledRunes(grid, 7 + 3 * i, X,
                           muted.Render("    " + menuDescs[static_cast<size_t>(i)]), W, H);
        }
      }
      placeStyledRunes(grid, 6 + 3 * n, X, muted.Render(kMenuHelp), W, H);
    }
  }

  std::string out;
  out.reserve(static_cast<size_t>(W) * static_cast<size_t>(H) * 2);
  // The last grid row is not emitted, leaving Height - 1 lines.
  for (int row = 0; row + 1 < H; ++row) {
    for (const auto& cell : grid[static_cast<size_t>(row)]) out += cell;
    out += '\n';
  }
  return out;
}

}  // namespace quorlane::panes
