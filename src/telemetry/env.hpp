#pragma once
// Reading the standard OpenTelemetry environment variables. A variable counts as set when
// it is non-empty; a value that does not parse is treated as unset.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::telemetry {

// A non-negative integer, else the fallback.
std::int64_t EnvInt(const char* name, std::int64_t fallback);
// True only for "true" in any letter case.
bool EnvTrue(const char* name);
// The first of the names that is set, else "".
std::string EnvFirst(std::initializer_list<const char*> names);
// Percent-decodes text; a malformed escape gives nullopt.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace quorlane::telemetry
