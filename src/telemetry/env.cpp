/*
 * Parses environment values with fixed fallback rules, plus percent-decoding.
 */
#include "telemetry/env.hpp"

#include <strings.h>
#include <charconv>

#include "platform/environment.hpp"

namespace quorlane::telemetry {

std::int64_t EnvInt(const char* name, std::int64_t fallback) {
  const std::string raw = Getenv(name);
  if (raw.empty()) return fallback;
  std::string_view text(raw);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "10ms", "+5", " 5" and out-of-range numbers fail to parse; "-3" parses but is negative: each
  // gives the fallback.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return fallback;
  return value;
}

bool EnvTrue(const char* name) {
  // "1", "yes" and an unset variable all give false.
  return ::strcasecmp(Getenv(name).c_str(), "true") == 0;
}

std::string EnvFirst(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Order matters: the first non-empty name wins.
    if (std::string raw = Getenv(name); !raw.empty()) return raw;
  }
  return {};
}

std::optional<std::string> PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Missing digits at the end count as malformed, so "%4" gives nullopt.
    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2f" gives 2*16+15 = 47, the byte '/'; '+' is left as it is.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace quorlane::telemetry
