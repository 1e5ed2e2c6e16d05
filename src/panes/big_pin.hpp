#pragma once
// The join PIN in large block letters, and the QR code of the viewer URL in half blocks.

#include <array>
#include <string>
#include <vector>

namespace quorlane::panes {

// Five rows; each character is a six-column glyph (0-9, A-Z; lower case drawn as upper
// case; anything else a "?"), glyphs two spaces apart: 8n - 2 columns for n characters.
std::array<std::string, 5> renderBigPIN(const std::string& pin);

// The text as a QR code (level L, smallest version, quiet zone of 4 modules), two module
// rows per line of upper-half blocks: foreground the upper module, background the lower.
// No lines for empty text or text that does not fit.
std::vector<std::string> renderQRCode(const std::string& text);
// Modules per side including the quiet zone (4 x version + 25); 0 when there is no code.
int qrModuleWidth(const std::string& text);

}  // namespace quorlane::panes
