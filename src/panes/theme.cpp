/*
 * Builds function-key legend entries: the key in reverse video, then its action in the accent
 * colour, with each style built once.
 */
#include "panes/theme.hpp"

namespace quorlane::panes {

const ui::Style& FKeyLabel() {
  static const ui::Style style = ui::Style().Reverse();
  return style;
}

const ui::Style& FKeyAction() {
  static const ui::Style style = ui::Style().Foreground(AccentColor);
  return style;
}

std::string RenderFKeyEntry(std::string_view key, std::string_view action) {
  return FKeyLabel().Render(key) + FKeyAction().Render(action);
}

}  // namespace quorlane::panes
