#pragma once
// Reading JSON that comes from outside the program: records whose members must have their
// type, and text that strict parsing would reject whole for one broken character.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane {

// Strict member readers, for records whose members must have their type: an absent or null
// member leaves out unchanged, a member of another type is an error naming the key.
Status ReadStringMember(const Json& object, std::string_view key, std::string& out);
Status ReadIntMember(const Json& object, std::string_view key, int64_t& out);
Status ReadIntMember(const Json& object, std::string_view key, int& out);
Status ReadBoolMember(const Json& object, std::string_view key, bool& out);

// An object, or null read as an empty object; anything else is an error.
Status RequireObject(const Json& value, std::string_view what);

// Parses text as ParseJson does, except that invalid UTF-8 and lone UTF-16 surrogate escapes
// ("\ud83d" from a cut emoji) are read as U+FFFD instead of failing the whole value.
Result<Json> ParseJsonLenient(std::string_view text);

// The text with invalid UTF-8 bytes and lone surrogate escapes inside strings replaced by
// U+FFFD; everything else is kept byte for byte.
std::string RepairJsonText(std::string_view text);

}  // namespace quorlane
