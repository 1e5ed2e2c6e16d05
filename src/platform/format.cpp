/*
 * Text helpers for messages and shell lines. Quote walks its input one UTF-8 sequence at a time
 * through decodeUtf8 and printable, copying printable characters as they are and escaping the
 * rest. Byte sequences that are not valid UTF-8 are escaped byte by byte and never rejected. The
 * other functions are small stand-alone string operations without shared state.
 */
#include "platform/format.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace quorlane {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when invalid.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
  // and anything else (a stray continuation byte or 0xF8 and up) is invalid. The caller must
  // ensure i < text.size().
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b >> 6) != 2) return 0;
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (0xC0 0x80 decodes to 0, below the two-byte minimum 0x80), values above
  // U+10FFFF and UTF-16 surrogates.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Treats as unprintable the C0 and C1 controls, DEL, the soft hyphen, the line and paragraph
// separators, the byte order mark and the zero-width and direction marks U+200B to U+200F.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text, i, cp);
    // After an invalid byte, decoding resumes at the very next byte, so one bad byte costs one
    // \xNN and the text after it still decodes.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\a') {
      out += "\\a";
    } else if (cp == '\b') {
      out += "\\b";
    } else if (cp == '\f') {
      out += "\\f";
    } else if (cp == '\v') {
      out += "\\v";
    } else if (!printable(cp)) {
      if (cp < 0x80) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::seconds duration) {
  long long s = duration.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  if (s == 0) return "0s";
  // 3725 seconds gives h=1, m=2, sec=5, so "1h2m5s"; 60 gives "1m0s"; -65 gives "-1m5s".
  const long long h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the single-quoted part, adds a double-quoted quote and reopens: "it's" becomes
      // 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellQuoteIfNeeded(std::string_view text) {
  // An empty argument must still appear as one word, so it becomes ''.
  if (text.empty()) return "''";
  for (char c : text) {
    // Letters, digits and these punctuation marks mean nothing special to the shell, so a word
    // made only of them needs no quoting.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' ||
                      c == ',' || c == '@' || c == '%' || c == '=';
    if (!safe) return ShellQuote(text);
  }
  return std::string(text);
}

std::string Trim(std::string_view text) {
  const char* ws = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(ws);
  // Text that is empty or only whitespace gives an empty string.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const auto pos = text.find(separator, start);
    // Always yields at least one part: "" gives [""], "a,,b" gives ["a", "", "b"] and "a," gives
    // ["a", ""].
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text, so a prefix longer than the text compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace quorlane
