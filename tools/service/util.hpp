/*
 * Reply builders and string-end tests shared by the service's routes and connection handling.
 */
#pragma once
// Small helpers shared by the service's routes and its connection handling.

#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "service/server.hpp"

namespace quorlane::tools::service {

inline Reply JsonReply(const Json& value, int status = 200) {
  return Reply{status, DumpJson(value)};
}
inline Reply NotFound() {
  return Reply{404, R"({"error":"not found"})"};
}
inline Reply BadRequest(const std::string& why) {
  return JsonReply(Json{{"error", why}}, 400);
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
// The size check comes first because substr throws when the suffix is longer than the text.
inline bool HasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace quorlane::tools::service
