/*
 * Turns Style settings into SGR escape sequences and measures, strips, truncates and sanitises
 * text for drawing. The colour form depends on a process-wide profile kept in an atomic: it is
 * read from COLORTERM on first use, unless SetColorProfile stored one earlier. DisplayWidth,
 * StripAnsi and TruncateToWidth all go through walk, which splits text into whole escape sequences
 * and UTF-8 characters with their column widths. PrintableLine decodes UTF-8 on its own and
 * re-encodes what it keeps.
 */
#include "ui/style.hpp"

#include <atomic>
#include <cstdlib>

#include <utf8proc.h>

namespace quorlane::ui {
namespace {

// -1 until first use, then a ColorProfile value.
std::atomic<int> g_profile{-1};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int squaredDistance(Rgb a, Rgb b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

// base is 38 for foreground and 48 for background. With true colour, pure red gives
// "38;2;255;0;0". Otherwise it gives "38;5;196", the index Nearest256 picks.
std::string colourParams(int base, Rgb c) {
  if (CurrentColorProfile() == ColorProfile::kTrueColor) {
    return std::to_string(base) + ";2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" +
           std::to_string(c.b);
  }
  return std::to_string(base) + ";5;" + std::to_string(Nearest256(c));
}

// Length of the escape sequence at text[i] (which is ESC), or 0 when it is not one we skip.
size_t escapeLength(std::string_view text, size_t i) {
  // An ESC as the last byte is taken as a one-byte sequence, so walk still moves forward.
  if (i + 1 >= text.size()) return 1;
  const char kind = text[i + 1];
  if (kind == '[') {  // CSI: parameters, then one final byte 0x40-0x7E
    size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    // A CSI with no final byte takes the rest of the text.
    return j < text.size() ? j - i + 1 : text.size() - i;
  }
  if (kind == ']') {  // OSC: ends with BEL or ESC backslash
    for (size_t j = i + 2; j < text.size(); ++j) {
      if (text[j] == '\a') return j - i + 1;
      if (text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\') return j - i + 2;
    }
    return text.size() - i;
  }
  // Any other ESC takes the single byte after it as well.
  return 2;  // ESC + one character
}

// Walks text, calling onEscape(sequence) and onChar(bytes, columns) in order; stops when
// onChar returns false.
template <class OnEscape, class OnChar>
void walk(std::string_view text, OnEscape onEscape, OnChar onChar) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      const size_t n = escapeLength(text, i);
      onEscape(text.substr(i, n));
      i += n;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    int columns = 1;
    // An invalid byte counts as one character one column wide, so a malformed string still
    // advances.
    if (n <= 0) {
      n = 1;
    } else {
      columns = utf8proc_charwidth(cp);
      // Widths below zero count as zero columns, so they never reduce the total.
      if (columns < 0) columns = 0;
    }
    if (!onChar(text.substr(i, static_cast<size_t>(n)), columns)) return;
    i += static_cast<size_t>(n);
  }
}

}  // namespace

ColorProfile ProfileForColorTerm(std::string_view colorterm) {
  return colorterm == "truecolor" || colorterm == "24bit" ? ColorProfile::kTrueColor
                                                          : ColorProfile::kAnsi256;
}

ColorProfile CurrentColorProfile() {
  int value = g_profile.load();
  // Concurrent first calls may each read COLORTERM; they store the same value.
  if (value < 0) {
    const char* env = std::getenv("COLORTERM");
    value = static_cast<int>(ProfileForColorTerm(env ? env : ""));
    g_profile.store(value);
  }
  return static_cast<ColorProfile>(value);
}

void SetColorProfile(ColorProfile profile) {
  g_profile.store(static_cast<int>(profile));
}

std::optional<Rgb> ParseHexColor(std::string_view hex) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  // The length check comes before the loop, so at most six entries of v are written.
  if (hex.size() != 6 && hex.size() != 3) return std::nullopt;
  int v[6];
  for (size_t i = 0; i < hex.size(); ++i) {
    v[i] = hexDigit(hex[i]);
    if (v[i] < 0) return std::nullopt;
  }
  if (hex.size() == 3) {
    // Each short digit is repeated, which is times 17: "#f80" gives 255, 136, 0.
    return Rgb{static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17),
               static_cast<uint8_t>(v[2] * 17)};
  }
  return Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
             static_cast<uint8_t>(v[4] * 16 + v[5])};
}

int Nearest256(Rgb colour) {
  // The 6x6x6 cube (16-231) has these levels per channel; the grey ramp (232-255) runs
  // 8, 18, ..., 238.
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  int best = 16;
  int bestDistance = 1 << 30;
  // i is read as three base-6 digits (red i/36, green (i/6)%6, blue i%6) giving index 16+i. The
  // strict < keeps the first colour on ties, so the cube wins over an equally near grey.
  for (int i = 0; i < 216; ++i) {
    const Rgb c{static_cast<uint8_t>(kLevels[i / 36]), static_cast<uint8_t>(kLevels[(i / 6) % 6]),
                static_cast<uint8_t>(kLevels[i % 6])};
    const int d = squaredDistance(colour, c);
    if (d < bestDistance) best = 16 + i, bestDistance = d;
  }
  for (int i = 0; i < 24; ++i) {
    const auto level = static_cast<uint8_t>(8 + 10 * i);
    // Grey 128,128,128 gives 8+10*12 and index 244 at distance 0, while the nearest cube colour
    // (135s) is at distance 147.
    const int d = squaredDistance(colour, Rgb{level, level, level});
    if (d < bestDistance) best = 232 + i, bestDistance = d;
  }
  return best;
}

Style& Style::Foreground(std::string_view hex) {
  m_fg = ParseHexColor(hex);
  return *this;
}
Style& Style::Background(std::string_view hex) {
  m_bg = ParseHexColor(hex);
  return *this;
}
Style& Style::Bold(bool on) {
  m_bold = on;
  return *this;
}
Style& Style::Faint(bool on) {
  m_faint = on;
  return *this;
}
Style& Style::Underline(bool on) {
  m_underline = on;
  return *this;
}
Style& Style::Reverse(bool on) {
  m_reverse = on;
  return *this;
}

std::string Style::openSequence() const {
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  // Attributes come first in a fixed order, then foreground, then background, all in one sequence.
  if (m_bold) add("1");
  if (m_faint) add("2");
  if (m_underline) add("4");
  if (m_reverse) add("7");
  if (m_fg) add(colourParams(38, *m_fg));
  if (m_bg) add(colourParams(48, *m_bg));
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

std::string Style::Render(std::string_view text) const {
  const std::string open = openSequence();
  if (open.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  // Each line is opened and reset on its own, so a newline never carries the style: "a\nb" becomes
  // open, a, reset, newline, open, b, reset.
  while (true) {
    // When the text has no newline, the loop runs once and empty text still gets both sequences.
    const size_t end = text.find('\n', start);
    out += open;
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += "\x1b[0m";
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  walk(
      text, [](std::string_view) {},
      [&](std::string_view, int columns) {
        width += columns;
        return true;
      });
  return width;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  walk(
      text, [](std::string_view) {},
      [&](std::string_view bytes, int) {
        out += bytes;
        return true;
      });
  return out;
}

std::string TruncateToWidth(std::string_view text, int width) {
  std::string out;
  int used = 0;
  bool full = false;
  walk(
      text, [&](std::string_view seq) { out += seq; },
      [&](std::string_view bytes, int columns) {
        // Once one character does not fit, full stays set, so a narrower character after it cannot
        // slip into the gap.
        if (full || used + columns > width) {
          full = true;
          return true;  // keep walking so closing sequences still come out
        }
        used += columns;
        out += bytes;
        return true;
      });
  return out;
}

std::string PrintableLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Runs of breaks collapse into one blank: "a\r\nb" becomes "a b".
  bool blank = false;  // the last character written was a blank from a break
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      n = 1;
      // Each invalid byte becomes U+FFFD, which re-encodes as three bytes.
      cp = 0xFFFD;
    }
    i += static_cast<size_t>(n);
    const bool breaks =
        cp == '\n' || cp == '\r' || cp == '\t' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (breaks) {
      if (!blank) out += ' ';
      blank = true;
      continue;
    }
    // C0, DEL and C1 controls, and the bidirectional overrides that reorder what follows.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069)) {
      continue;
    }
    utf8proc_uint8_t bytes[4];
    // Kept characters are re-encoded instead of copied, so U+FFFD comes out in place of the
    // invalid byte.
    const auto written = utf8proc_encode_char(cp, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(written));
    blank = false;
  }
  return out;
}

}  // namespace quorlane::ui
