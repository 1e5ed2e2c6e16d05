/*
 * Small line-layout helpers used by the info pane's pages: spreading entries across a width,
 * padding and pinning rows, and cutting UTF-8 strings. Widths come from ui::DisplayWidth, so
 * styled strings are measured by their visible columns.
 */
#include "panes/layout.hpp"

#include <algorithm>

#include "ui/style.hpp"

namespace quorlane::panes {

std::string justifyAcrossWidth(const std::vector<std::string>& entries, int width) {
  if (entries.empty()) return {};
  int total = 0;
  for (const auto& e : entries) total += ui::DisplayWidth(e);
  const int gaps = static_cast<int>(entries.size()) - 1;
  const int free = width - total - 2;
  std::string line = " ";
  if (width > 0 && entries.size() >= 2 && free > gaps) {
    // Example: three entries of width 4 and width 21 give total 12, free 7, two gaps, so each is 3
    // and extra is 1; gap 1 gets 4 spaces and gap 2 gets 3.
    const int each = free / gaps;
    const int extra = free % gaps;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0)
        line.append(static_cast<size_t>(each + (static_cast<int>(i) <= extra ? 1 : 0)), ' ');
      line += entries[i];
    }
    return line;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) line += ' ';
    line += entries[i];
  }
  return line;
}

std::string joinLeftRight(const std::string& left, const std::string& right, int width) {
  // The 2 accounts for the leading and trailing single spaces, so the result fills width columns
  // whenever it fits.
  int pad = width - ui::DisplayWidth(left) - ui::DisplayWidth(right) - 2;
  if (pad <= 0) pad = 1;
  return " " + left + std::string(static_cast<size_t>(pad), ' ') + right + " ";
}

std::string padToWidth(const std::string& s, int width) {
  const int w = ui::DisplayWidth(s);
  if (w >= width) return s;
  return s + std::string(static_cast<size_t>(width - w), ' ');
}

std::string firstBytes(const std::string& s, size_t n) {
  if (n >= s.size()) return s;
  // Back off to the start of a character so a cut never leaves half of one.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string Indented(std::string_view text, int spaces) {
  std::string out(static_cast<size_t>(std::max(spaces, 0)), ' ');
  out += text;
  return out;
}

std::string placeAtBottom(const std::string& content, const std::string& row, int height) {
  const auto newlines = [](const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  };
  // The result spans height - 1 lines with row on the last one. Example: height 24, content with
  // 10 newlines and a one-line row gives n = 12, which is 23 lines in all. Too-tall content gets
  // no padding, and row joins content's last line.
  const int n = std::max(0, height - newlines(content) - newlines(row) - 2);
  return content + std::string(static_cast<size_t>(n), '\n') + row;
}

}  // namespace quorlane::panes
