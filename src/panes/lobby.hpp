#pragma once
// The info pane's lobby page: a splash logo over a broadcast tower whose radio waves grow
// and fade; after two seconds the logo gives way to a title, the tower slides left and the
// start menu slides in from the right. The page is composed on a grid of cells, one styled
// character each, so waves pass behind the tower and the menu.

#include <string>
#include <tuple>
#include <vector>

#include "ui/style.hpp"

namespace quorlane::panes {

// Rows of cells; an untouched cell is exactly " ", a drawn one open + character + close.
using Grid = std::vector<std::vector<std::string>>;

Grid makeGrid(int width, int height);

// Animation state and size the page is drawn from.
struct LobbyState {
  int Width = 0;
  int Height = 0;
  int lobbyFrame = 0;       // 50 ms ticks since start
  int lobbyPhase = 0;       // 0 splash, 1 transition, 2 menu
  int lobbyTransFrame = 0;  // ticks within the transition
  int MenuIndex = 0;
};

// One 50 ms tick of the animation counters.
void advanceLobby(LobbyState& state);

// The page: rows 0 to Height - 2, each followed by "\n" (the last row stays free).
std::string viewLobby(const LobbyState& state, const std::vector<std::string>& menuTitles,
                      const std::vector<std::string>& menuDescs);

// One wave: the upper half of an ellipse twice as wide as high, centred on (cx, cy), drawn
// as ")" in style on untouched cells left of or at maxX.
void drawArcClipped(Grid& grid, int cx, int cy, int width, int height, int maxX, double radius,
                    const ui::Style& style);

// Writes the characters of a styled string into row from col, one per cell, each wrapped in
// the string's opening and closing sequences.
void placeStyledRunes(Grid& grid, int row, int col, const std::string& styled, int width,
                      int height);

// (opening sequence, text, closing sequence) of a string rendered by one style.
std::tuple<std::string, std::string, std::string> splitStyledSGR(const std::string& styled);

const std::vector<std::string>& splashLogo();
const std::vector<std::string>& towerArt();

}  // namespace quorlane::panes
