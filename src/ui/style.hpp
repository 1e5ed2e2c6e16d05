#pragma once
// Terminal styling for the side panes: hexadecimal RGB colours, bold, faint, underline and
// reverse video, rendered as SGR escape sequences, and display widths in terminal columns.
// Colours go out as 24-bit when COLORTERM says "truecolor" or "24bit", else as the nearest
// entry of the 256-colour palette.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::ui {

enum class ColorProfile { kTrueColor, kAnsi256 };

// The profile for a COLORTERM value.
ColorProfile ProfileForColorTerm(std::string_view colorterm);
// The process-wide profile: read from COLORTERM on first use, or set explicitly (tests).
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#RRGGBB" or "#RGB" (the "#" is optional); none for anything else.
std::optional<Rgb> ParseHexColor(std::string_view hex);
// The palette index (16-255) whose colour is nearest by squared RGB distance.
int Nearest256(Rgb colour);

class Style {
 public:
  // An unparsable colour leaves the style without that colour.
  Style& Foreground(std::string_view hex);
  Style& Background(std::string_view hex);
  Style& Bold(bool on = true);
  Style& Faint(bool on = true);
  Style& Underline(bool on = true);
  Style& Reverse(bool on = true);

  // Opening sequence + text + reset, line by line; a style with nothing set returns the
  // text unchanged. Empty text still gets both sequences.
  std::string Render(std::string_view text) const;
  std::string operator()(std::string_view text) const { return Render(text); }

 private:
  std::string openSequence() const;
  std::optional<Rgb> m_fg, m_bg;
  bool m_bold = false, m_faint = false, m_underline = false, m_reverse = false;
};

// Columns the text takes on screen: escape sequences count 0, wide characters 2, combining
// marks 0. Bytes that are not UTF-8 count one column each.
int DisplayWidth(std::string_view text);

// The text without CSI and OSC escape sequences.
std::string StripAnsi(std::string_view text);

// The longest prefix that fits in width columns; escape sequences are kept whole.
std::string TruncateToWidth(std::string_view text, int width);

// Outside text (a transcript's prompt, a file name) made safe to draw on one line: line
// breaks and tabs become one blank, other control characters (escape included) are removed,
// and bytes that are not UTF-8 become U+FFFD.
std::string PrintableLine(std::string_view text);

}  // namespace quorlane::ui
