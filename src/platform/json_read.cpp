/*
 * Repairs and reads JSON that comes from outside. ParseJsonLenient parses the text as it is and,
 * only on failure, retries after RepairJsonText has replaced invalid UTF-8 bytes and unpaired
 * surrogate escapes with U+FFFD. The Read*Member functions fill an out value from one object
 * member: a missing or null member, or a non-object input, leaves out untouched and succeeds,
 * while a member of the wrong type or out of range fails with a message naming the key.
 */
#include "platform/json_read.hpp"

#include <climits>

#include <fmt/format.h>
#include <utf8proc.h>

namespace quorlane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
  // Needs six characters: a backslash, u and four hex digits in either case; a non-hex digit such
  // as G gives -1.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLow(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string RepairJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up are checked both inside and outside strings; a valid UTF-8 sequence is
    // copied whole.
    if (byte >= 0x80) {
      utf8proc_int32_t cp = 0;
      const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                      static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      // Example: C3 followed by "(" starts no valid sequence, so C3 alone becomes the replacement
      // and "(" is handled next as ASCII.
      if (n <= 0) {
        out += kReplacement;  // one per byte that starts no character
        ++i;
      } else {
        out.append(text.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
      }
      continue;
    }
    // Outside strings only a quote changes state; every other ASCII byte is copied as it is.
    if (!in_string) {
      if (byte == '"') in_string = true;
      out += text[i++];
      continue;
    }
    if (byte == '"') {
      in_string = false;
      out += text[i++];
      continue;
    }
    if (byte != '\\') {
      out += text[i++];
      continue;
    }
    const int unit = escapedUnit(text, i);
    if (unit < 0) {
      // Another escape: its second character is copied with it, so an escaped quote does not
      // end the string; a byte beyond ASCII goes through the UTF-8 check above instead.
      out += text[i++];
      if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out += text[i++];
      continue;
    }
    if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else if (isHigh(unit) || isLow(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

Result<Json> ParseJsonLenient(std::string_view text) {
  auto parsed = ParseJson(text);
  if (parsed) return parsed;
  // Only text that failed pays for the repair.
  const std::string repaired = RepairJsonText(text);
  // When repair changed nothing the retry would fail the same way, so the first error is returned.
  if (repaired == text) return parsed;
  return ParseJson(repaired);
}

Status RequireObject(const Json& value, std::string_view what) {
  // Null counts as an empty object, so an absent section reads as having no members.
  if (value.is_object() || value.is_null()) return Ok();
  return Fail(fmt::format("cannot read {} from a JSON {}", what, value.type_name()));
}

Status ReadStringMember(const Json& object, std::string_view key, std::string& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return Fail(fmt::format("\"{}\" is a {}, not a string", key, it->type_name()));
  out = it->get<std::string>();
  return Ok();
}

Status ReadIntMember(const Json& object, std::string_view key, int64_t& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  // Floats such as 1.0 are refused too: only integer numbers are accepted.
  if (!it->is_number_integer()) {
    return Fail(fmt::format("\"{}\" is a {}, not an integer", key, it->type_name()));
  }
  // An unsigned value above INT64_MAX, such as 9223372036854775808, cannot be held in int64_t and
  // is refused.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(fmt::format("\"{}\" is out of range", key));
  }
  out = it->get<int64_t>();
  return Ok();
}

Status ReadIntMember(const Json& object, std::string_view key, int& out) {
  // Starting from out keeps it unchanged when the member is missing or null; 3000000000 passes the
  // 64-bit read but fails the int range check.
  int64_t wide = out;
  if (auto st = ReadIntMember(object, key, wide); !st) return st;
  if (wide < INT_MIN || wide > INT_MAX) return Fail(fmt::format("\"{}\" is out of range", key));
  out = static_cast<int>(wide);
  return Ok();
}

Status ReadBoolMember(const Json& object, std::string_view key, bool& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean())
    return Fail(fmt::format("\"{}\" is a {}, not a boolean", key, it->type_name()));
  out = it->get<bool>();
  return Ok();
}

}  // namespace quorlane
