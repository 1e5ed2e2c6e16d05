#pragma once
// The JSON conventions of the program in one place.
// - nlohmann::json objects keep keys sorted (std::map): use it for objects built from maps.
// - OrderedJson keeps insertion order: use it for records written in declaration order.
// - DumpJson escapes "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
//   \u2029 and replaces invalid UTF-8 with U+FFFD.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace quorlane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact (indent < 0) or indented text of a value, with the escapes above.
std::string DumpJson(const Json& value, int indent = -1);
std::string DumpJson(const OrderedJson& value, int indent = -1);

// A JSON string literal (with quotes) for text, escaped as DumpJson does.
std::string JsonString(std::string_view text);

// Parses text; the error reads "invalid JSON: <detail>".
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Members read leniently: a missing member or one of another type gives the fallback.
std::string JsonStr(const Json& object, std::string_view key, std::string fallback = {});
long long JsonInt(const Json& object, std::string_view key, long long fallback = 0);
bool JsonBool(const Json& object, std::string_view key, bool fallback = false);

}  // namespace quorlane
