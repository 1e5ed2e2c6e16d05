#pragma once
// The identity provider's token endpoint, shared by the login's code exchange and refresh:
// form bodies with every value percent-encoded, the reply's three members, strict reading
// of JSON members.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/json_read.hpp"

namespace quorlane::auth {

// A provider that never answers must not hang a hook or the refresh loop for good.
inline constexpr std::chrono::seconds kTokenRequestTimeout{60};

struct TokenReply {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

// Reads "access_token", "refresh_token" and "expires_in"; other members are ignored. A reply
// without an access token is an error: saving it would leave a login that cannot work.
Result<TokenReply> ParseTokenReply(std::string_view body);

// keycloak_url + "/realms/" + realm + "/protocol/openid-connect/" + endpoint; the realm is
// percent-encoded so it stays one path segment.
std::string RealmEndpointURL(std::string_view keycloak_url, std::string_view realm,
                             std::string_view endpoint);

// "k1=v1&k2=v2" with every value percent-encoded.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);

// POST application/x-www-form-urlencoded.
Result<HttpResponse> PostForm(const std::string& url, const std::string& body);

// A Unix time plus seconds, saturated instead of overflowing on absurd values.
int64_t AddSeconds(int64_t time, int64_t seconds);

}  // namespace quorlane::auth
