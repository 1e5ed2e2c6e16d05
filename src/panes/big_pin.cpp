/*
 * Draws the join PIN as five rows of block-letter glyphs and the viewer URL as a terminal QR code.
 * renderBigPIN looks up each character in a fixed table of 5x5 patterns and turns each pattern row
 * into terminal cells through drawRow. Both QR functions encode the text through encode, which
 * holds the libqrencode result in a unique_ptr that releases it with QRcode_free. qrModuleWidth
 * reports the side length including the quiet zone. renderQRCode packs two module rows into each
 * output line with half-block characters.
 */
#include "panes/big_pin.hpp"

#include <qrencode.h>

#include <map>
#include <memory>

#include "ui/style.hpp"

namespace quorlane::panes {
namespace {

using Glyph = std::array<const char*, 5>;

// "#" marks a block, "." a blank cell; a blank column follows each glyph.
const std::map<char, Glyph>& bigLetters() {
  // A function-local static is built on first use, and the language makes that first
  // initialization thread-safe.
  static const std::map<char, Glyph> letters = {
      {'0', {"#####", "#...#", "#...#", "#...#", "#####"}},
      {'1', {"..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'2', {"#####", "....#", "#####", "#....", "#####"}},
      {'3', {"#####", "....#", "#####", "....#", "#####"}},
      {'4', {"#...#", "#...#", "#####", "....#", "....#"}},
      {'5', {"#####", "#....", "#####", "....#", "#####"}},
      {'6', {"#####", "#....", "#####", "#...#", "#####"}},
      {'7', {"#####", "....#", "....#", "....#", "....#"}},
      {'8', {"#####", "#...#", "#####", "#...#", "#####"}},
      {'9', {"#####", "#...#", "#####", "....#", "#####"}},
      {'A', {"#####", "#...#", "#####", "#...#", "#...#"}},
      {'B', {"####.", "#...#", "####.", "#...#", "####."}},
      {'C', {"#####", "#....", "#....", "#....", "#####"}},
      {'D', {"####.", "#...#", "#...#", "#...#", "####."}},
      {'E', {"#####", "#....", "####.", "#....", "#####"}},
      {'F', {"#####", "#....", "####.", "#....", "#...."}},
      {'G', {"#####", "#....", "#.###", "#...#", "#####"}},
      {'H', {"#...#", "#...#", "#####", "#...#", "#...#"}},
      {'I', {"#####", "..#..", "..#..", "..#..", "#####"}},
      {'J', {"#####", "....#", "....#", "#...#", "#####"}},
      {'K', {"#...#", "#..#.", "###..", "#..#.", "#...#"}},
      {'L', {"#....", "#....", "#....", "#....", "#####"}},
      {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#"}},
      {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#"}},
      {'O', {"#####", "#...#", "#...#", "#...#", "#####"}},
      {'P', {"#####", "#...#", "#####", "#....", "#...."}},
      {'Q', {"#####", "#...#", "#...#", "#..#.", "####."}},
      {'R', {"#####", "#...#", "####.", "#..#.", "#...#"}},
      {'S', {"#####", "#....", "#####", "....#", "#####"}},
      {'T', {"#####", "..#..", "..#..", "..#..", "..#.."}},
      {'U', {"#...#", "#...#", "#...#", "#...#", "#####"}},
      {'V', {"#...#", "#...#", "#...#", ".#.#.", "..#.."}},
      {'W', {"#...#", "#...#", "#.#.#", "##.##", "#...#"}},
      {'X', {"#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
      {'Y', {"#...#", ".#.#.", "..#..", "..#..", "..#.."}},
      {'Z', {"#####", "...#.", "..#..", ".#...", "#####"}},
  };
  return letters;
}

// Used for any character missing from the table; drawRow prints its '?' cell as a literal question
// mark.
const Glyph kFallback = {".....", ".....", "..?..", ".....", "....."};

// Each pattern cell becomes one column: '#' is a full block, '?' is itself, and anything else is a
// space. The appended space adds the blank column, so a 5-cell row gives 6 columns.
std::string drawRow(const char* cells) {
  std::string row;
  for (const char* c = cells; *c; ++c) {
    if (*c == '#') {
      row += "█";
    } else if (*c == '?') {
      row += '?';
    } else {
      row += ' ';
    }
  }
  return row + " ";
}

struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrDeleter>;

constexpr int kQuietZone = 4;

QrPtr encode(const std::string& text) {
  // Empty text yields no code, so qrModuleWidth returns 0 and renderQRCode returns no lines. The
  // library also returns null when it fails, for example when the text fits no version.
  if (text.empty()) return nullptr;
  // Version 0 lets the encoder pick the smallest version that holds the text.
  return QrPtr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L));
}

}  // namespace

std::array<std::string, 5> renderBigPIN(const std::string& pin) {
  std::array<std::string, 5> rows;
  for (size_t i = 0; i < pin.size(); ++i) {
    char c = pin[i];
    // Only ASCII lower case is mapped; 'a' becomes 'A'. Other characters go to the table
    // unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    auto it = bigLetters().find(c);
    const Glyph& glyph = it == bigLetters().end() ? kFallback : it->second;
    for (size_t r = 0; r < 5; ++r) {
      // Glyphs are two spaces apart, on top of each glyph's own trailing column. For "AB" that is
      // 6 + 2 + 6 = 14 columns per row.
      if (i > 0) rows[r] += "  ";
      rows[r] += drawRow(glyph[r]);
    }
  }
  return rows;
}

int qrModuleWidth(const std::string& text) {
  QrPtr code = encode(text);
  // For a version 1 code of 21 modules, this gives 21 + 2 × 4 = 29.
  return code ? code->width + 2 * kQuietZone : 0;
}

std::vector<std::string> renderQRCode(const std::string& text) {
  QrPtr code = encode(text);
  if (!code) return {};
  const int n = code->width + 2 * kQuietZone;
  // Maps a padded coordinate back onto the code's grid. Cells in the quiet zone or beyond the grid
  // count as light.
  auto dark = [&](int row, int col) {
    const int r = row - kQuietZone, c = col - kQuietZone;
    if (r < 0 || c < 0 || r >= code->width || c >= code->width) return false;
    // libqrencode stores one byte per module, and the lowest bit marks a dark module.
    return (code->data[r * code->width + c] & 1) != 0;
  };
  // The four cell looks, made once.
  const ui::Style looks[4] = {
      ui::Style().Foreground("#FFFFFF").Background("#FFFFFF"),
      ui::Style().Foreground("#FFFFFF").Background("#000000"),
      ui::Style().Foreground("#000000").Background("#FFFFFF"),
      ui::Style().Foreground("#000000").Background("#000000"),
  };
  std::string cells[4];
  // The four styled half blocks are rendered once here and then reused for every cell.
  for (int i = 0; i < 4; ++i) cells[i] = looks[i].Render("▀");
  std::vector<std::string> lines;
  // QR widths are odd and the quiet zone adds an even count, so n is odd. The last line therefore
  // has only an upper module.
  for (int row = 0; row < n; row += 2) {
    std::string line;
    for (int col = 0; col < n; ++col) {
      const bool upper = dark(row, col);
      const bool lower = row + 1 < n && dark(row + 1, col);  // past the bottom: light
      // The index is 2 × upper + lower. With upper dark and lower light it is 2: a black
      // foreground over a white background, so the top half of the cell shows dark.
      line += cells[(upper ? 2 : 0) + (lower ? 1 : 0)];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace quorlane::panes
