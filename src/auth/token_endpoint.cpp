/*
 * Builds and sends requests to the identity provider's token endpoint and reads its replies.
 * RealmEndpointURL gives the address, FormBody the encoded body, and PostForm sends the POST with
 * a time limit. ParseTokenReply then reads the three members. AddSeconds turns expires_in into a
 * Unix expiry without overflow.
 */
#include "auth/token_endpoint.hpp"

#include <climits>

#include <fmt/format.h>

namespace quorlane::auth {
int64_t AddSeconds(int64_t time, int64_t seconds) {
  int64_t out = 0;
  // The builtin stores the wrapped sum and reports whether it overflowed; the result then
  // saturates toward the sign of seconds. For example, INT64_MAX - 5 plus 10 gives INT64_MAX, and
  // INT64_MIN + 5 plus -10 gives INT64_MIN.
  if (__builtin_add_overflow(time, seconds, &out)) return seconds > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

Result<TokenReply> ParseTokenReply(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& json = *parsed;
  if (auto st = RequireObject(json, "token reply"); !st) return tl::unexpected(st.error());
  TokenReply reply;
  // All three reads run before any status is checked, so the error returned is the first failing
  // member in list order.
  for (auto st : {ReadStringMember(json, "access_token", reply.AccessToken),
                  ReadStringMember(json, "refresh_token", reply.RefreshToken),
                  ReadIntMember(json, "expires_in", reply.ExpiresIn)}) {
    if (!st) return tl::unexpected(st.error());
  }
  if (reply.AccessToken.empty()) return Fail("reply has no access_token");
  return reply;
}

std::string RealmEndpointURL(std::string_view keycloak_url, std::string_view realm,
                             std::string_view endpoint) {
  return fmt::format("{}/realms/{}/protocol/openid-connect/{}", keycloak_url, UrlEncode(realm),
                     endpoint);
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    // The '&' goes before every field but the first. Keys are written as given; only values are
    // percent-encoded.
    if (!body.empty()) body += '&';
    body += key;
    body += '=';
    body += UrlEncode(value);
  }
  return body;
}

Result<HttpResponse> PostForm(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = body;
  request.timeout = kTokenRequestTimeout;
  return HttpDo(request);
}

}  // namespace quorlane::auth
