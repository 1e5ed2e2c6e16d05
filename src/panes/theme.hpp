#pragma once
// The side panes' shared look: two brand colours, the two styles of a function-key legend
// entry, and the entry itself.

#include <string>
#include <string_view>

#include "ui/style.hpp"

namespace quorlane::panes {

inline constexpr const char* AccentColor = "#FF6B00";   // titles, action labels, highlights
inline constexpr const char* SuccessColor = "#00FF88";  // live indicators

// The key part of a legend entry: reverse video.
const ui::Style& FKeyLabel();
// The label part of a legend entry, and the active tab of the F-key bar: the accent colour.
const ui::Style& FKeyAction();

// FKeyLabel(key) immediately followed by FKeyAction(action); pass the label with its
// leading space (" Help").
std::string RenderFKeyEntry(std::string_view key, std::string_view action);

}  // namespace quorlane::panes
