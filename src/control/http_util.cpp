/*
 * Parses request targets and query strings and builds the replies the control handlers send.
 * parseQuery splits on "&", percent-decodes each side with unescape and keeps the first value per
 * key; errorReply builds on makeReply.
 */
#include "control/http_util.hpp"

namespace quorlane::control {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A "%" needs two more characters: "a%4" or a lone "%" makes the whole component invalid.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // E.g. "%41" gives hi 4 and lo 1, so 4*16+1 = 65.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A ";" separator is refused rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    // A pair with no "=" gets an empty value: "flag" yields flag="".
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values.emplace(std::move(*key), std::move(*value));  // keeps the first value
  }
  return values;
}

std::pair<std::string, std::string> splitTarget(std::string_view target) {
  // Only the first "?" splits: "/status?x=1?y" gives path "/status" and query "x=1?y".
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

Response makeReply(const Request& req, http::status status, std::string body,
                   std::string_view contentType) {
  Response res{status, req.version()};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body; keep-alive follows the request's.
  res.prepare_payload();
  return res;
}

Response errorReply(const Request& req, http::status status, std::string_view text) {
  Response res = makeReply(req, status, std::string(text) + "\n", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace quorlane::control
