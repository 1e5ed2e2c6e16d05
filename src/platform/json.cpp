/*
 * Serialises nlohmann values with extra escaping so the text can sit inside HTML and scripts,
 * turns parse exceptions into Result errors, and reads single object members with a fallback for
 * anything missing or mistyped. Both DumpJson overloads share the dump template, which passes
 * nlohmann's output through escapeForScripts; JsonString reuses that path for one string value.
 */
#include "platform/json.hpp"

namespace quorlane {
namespace {

// nlohmann::json writes "<", ">", "&", U+2028 and U+2029 unescaped. None of them is
// structural JSON, so each occurrence in the output lies inside a string and can be replaced.
std::string escapeForScripts(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9; all three are consumed and replaced
      // by one six-character escape.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string dump(const J& value, int indent) {
  // ensure_ascii false keeps other non-ASCII characters as UTF-8, and error_handler replace turns
  // invalid UTF-8 into U+FFFD instead of throwing.
  return escapeForScripts(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <typename J>
Result<J> parse(std::string_view text) {
  try {
    // Only nlohmann's exceptions are caught, and their message gets the "invalid JSON: " prefix.
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

std::string DumpJson(const Json& value, int indent) { return dump(value, indent); }
std::string DumpJson(const OrderedJson& value, int indent) { return dump(value, indent); }
std::string JsonString(std::string_view text) { return DumpJson(Json(std::string(text))); }

Result<Json> ParseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

std::string JsonStr(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

long long JsonInt(const Json& object, std::string_view key, long long fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  // Floats are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return it->get<long long>();
}

bool JsonBool(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace quorlane
