// Terminal input bytes through the key decoder, and arbitrary text through the width and
// cutting helpers the renderer applies to every line it draws.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/keys.hpp"
#include "ui/style.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorlane::ui::KeyDecoder decoder;
  // Feed in uneven pieces, as reads from a terminal arrive.
  size_t pos = 0;
  size_t piece = 1;
  while (pos < input.size()) {
    const size_t n = std::min(piece, input.size() - pos);
    for (const auto& key : decoder.Push(input.substr(pos, n))) {
      if (key.empty()) std::abort();
    }
    pos += n;
    piece = piece % 7 + 1;
  }
  decoder.Flush();
  if (decoder.Pending()) std::abort();

  const int width = quorlane::ui::DisplayWidth(input);
  const int limit = static_cast<int>(size % 50);
  const std::string cut = quorlane::ui::TruncateToWidth(input, limit);
  if (quorlane::ui::DisplayWidth(cut) > limit) std::abort();
  // Stripping escapes never makes text wider (it can only join split characters).
  if (width < 0 || quorlane::ui::DisplayWidth(quorlane::ui::StripAnsi(input)) > width) std::abort();
  return 0;
}
