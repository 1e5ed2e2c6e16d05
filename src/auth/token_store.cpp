/*
 * Keeps the login in auth.json and hands out access tokens that are fresh enough. GetValidTokenAt
 * loads the file, and when NeedsRefresh finds the expiry inside the margin it calls RefreshToken.
 * RefreshToken posts the refresh token, merges the reply, re-reads the user from the new JWT and
 * saves. StartTokenRefreshLoop repeats that refresh on its own thread, timed by the record's
 * expiry. It works on an in-memory copy loaded once.
 */
#include "auth/token_store.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "auth/encoding.hpp"
#include "auth/token_endpoint.hpp"
#include "core/debug.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "platform/sleep.hpp"

namespace quorlane::auth {
namespace {

// A wait for a token that expires absurdly far ahead is capped; the loop then refreshes
// early, which does no harm.
constexpr int64_t kMaxWaitSeconds = 7 * 24 * 3600;

}  // namespace

int64_t UnixNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

OrderedJson AuthUserInfo::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["sub"] = Sub;
  out["preferred_username"] = PreferredUsername;
  if (!Email.empty()) out["email"] = Email;
  if (!Picture.empty()) out["picture"] = Picture;
  return out;
}

Result<AuthUserInfo> AuthUserInfo::FromJson(const Json& value) {
  if (auto st = RequireObject(value, "user"); !st) return tl::unexpected(st.error());
  AuthUserInfo user;
  // All four reads run first; the error returned is the first failure in list order.
  for (auto st : {ReadStringMember(value, "sub", user.Sub),
                  ReadStringMember(value, "preferred_username", user.PreferredUsername),
                  ReadStringMember(value, "email", user.Email),
                  ReadStringMember(value, "picture", user.Picture)}) {
    if (!st) return tl::unexpected(st.error());
  }
  return user;
}

OrderedJson AuthData::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["access_token"] = AccessToken;
  out["refresh_token"] = RefreshToken;
  out["expires_at"] = ExpiresAt;
  out["keycloak_url"] = KeycloakURL;
  out["realm"] = Realm;
  out["user"] = User.ToJson();
  return out;
}

Result<AuthData> AuthData::FromJson(const Json& value) {
  if (auto st = RequireObject(value, "auth data"); !st) return tl::unexpected(st.error());
  AuthData data;
  for (auto st : {ReadStringMember(value, "access_token", data.AccessToken),
                  ReadStringMember(value, "refresh_token", data.RefreshToken),
                  ReadIntMember(value, "expires_at", data.ExpiresAt),
                  ReadStringMember(value, "keycloak_url", data.KeycloakURL),
                  ReadStringMember(value, "realm", data.Realm)}) {
    if (!st) return tl::unexpected(st.error());
  }
  // A missing "user" leaves User with empty strings, while a present but malformed one fails the
  // whole load.
  if (value.is_object()) {
    if (auto it = value.find("user"); it != value.end()) {
      auto user = AuthUserInfo::FromJson(*it);
      if (!user) return tl::unexpected(user.error());
      data.User = std::move(*user);
    }
  }
  return data;
}

std::string AuthFilePath() {
  return JoinPath(core::QuorlaneDir(), kAuthFileName);
}

Result<AuthData> LoadAuth() {
  auto text = ReadFile(AuthFilePath());
  if (!text) return tl::unexpected(text.error());
  auto json = ParseJson(*text);
  if (!json) return tl::unexpected(json.error());
  return AuthData::FromJson(*json);
}

Status SaveAuth(const AuthData& data) {
  // A failure here shows up as the write's error just below.
  (void)MakeDirs(core::QuorlaneDir(), 0700);
  return WriteFileAtomic(AuthFilePath(), DumpJson(data.ToJson(), 2), 0600);
}

bool NeedsRefresh(int64_t expires_at, int64_t now) {
  // With now = 1000 the bound is 1030: expires_at 1029 gives true and 1030 gives false. AddSeconds
  // keeps a now near INT64_MAX from wrapping to a negative bound that would make every token look
  // fresh.
  return expires_at < AddSeconds(now, kRefreshMarginSeconds);
}

Result<ValidToken> GetValidToken() {
  return GetValidTokenAt(UnixNow());
}

Result<ValidToken> GetValidTokenAt(int64_t now) {
  auto data = LoadAuth();
  if (!data) return tl::unexpected(data.error());
  // An already expired token takes this same path, since any expiry before now + 30 qualifies.
  // RefreshToken saves the new tokens before they are returned here.
  if (NeedsRefresh(data->ExpiresAt, now)) {
    if (auto st = RefreshToken(*data); !st) return FailWrap("token refresh failed", st.error());
  }
  ValidToken out;
  out.Token = data->AccessToken;
  // Token is copied before the record is moved into Auth; swapping these two lines would read a
  // moved-from string.
  out.Auth = std::move(*data);
  return out;
}

Status RefreshToken(AuthData& data) {
  // The provider address and realm come from the stored record, so a refresh needs nothing but
  // auth.json.
  const std::string url = RealmEndpointURL(data.KeycloakURL, data.Realm, "token");
  const std::string body = FormBody({{"grant_type", "refresh_token"},
                                     {"client_id", kRefreshClientID},
                                     {"refresh_token", data.RefreshToken}});
  auto response = PostForm(url, body);
  if (!response) return FailWrap("refresh request failed", response.error());
  // Any status other than 200, another 2xx included, is a failure, with the provider's body in the
  // message.
  if (response->status != 200) {
    return Fail(fmt::format("refresh failed (status {}): {}", response->status, response->body));
  }
  auto reply = ParseTokenReply(response->body);
  if (!reply) return FailWrap("failed to decode token response", reply.error());
  data.AccessToken = reply->AccessToken;
  // A provider that does not rotate refresh tokens sends none; the old one stays valid.
  if (!reply->RefreshToken.empty()) data.RefreshToken = reply->RefreshToken;
  // Expiry counts from when the reply is handled. For example, expires_in 300 read at 1000 gives
  // ExpiresAt 1300; a negative expires_in gives an expiry already past.
  data.ExpiresAt = AddSeconds(UnixNow(), reply->ExpiresIn);
  // When the new token's payload cannot be read, the previous user stays and the refresh still
  // succeeds.
  if (auto user = DecodeJWTUser(data.AccessToken)) data.User = std::move(*user);
  // If saving fails, the record in memory has already been updated, so a caller that keeps it
  // holds tokens the file lacks.
  return SaveAuth(data);
}

Result<AuthUserInfo> DecodeJWTUser(std::string_view token) {
  // A JWT is header.payload.signature; only the middle part is used.
  const std::vector<std::string> parts = Split(token, '.');
  if (parts.size() != 3) return Fail("invalid JWT format");
  // JWT segments are Base64URL without '=' fill, and the fill restores a multiple of four: a
  // 22-character payload gets "==" to make 24. A remainder of 1 is passed on unchanged.
  std::string payload = parts[1];
  switch (payload.size() % 4) {
    case 2:
      payload += "==";
      break;
    case 3:
      payload += "=";
      break;
    default:
      break;
  }
  auto decoded = Base64URLDecodePadded(payload);
  if (!decoded) return FailWrap("failed to decode JWT payload", decoded.error());
  auto claims = ParseJson(*decoded);
  if (!claims) return FailWrap("failed to parse JWT claims", claims.error());
  auto user = AuthUserInfo::FromJson(*claims);
  if (!user) return FailWrap("failed to parse JWT claims", user.error());
  return user;
}

std::jthread StartTokenRefreshLoop(RefreshLoopOptions options) {
  return std::jthread([options = std::move(options)](std::stop_token stop) {
    // Read once: a login saved later by another process is not picked up, while each refresh here
    // both updates data and saves it.
    auto loaded = LoadAuth();
    if (!loaded) return;
    AuthData data = std::move(*loaded);
    // A given clock replaces UnixNow, so tests control the schedule.
    const auto now = options.now ? options.now : UnixNow;
    while (!stop.stop_requested()) {
      // Wake 30 seconds before expiry, but never sooner than min_wait from now.
      const int64_t ahead = std::clamp(AddSeconds(data.ExpiresAt, -kRefreshMarginSeconds - now()),
                                       int64_t{0}, kMaxWaitSeconds);
      const auto wait =
          std::max<std::chrono::milliseconds>(std::chrono::seconds(ahead), options.min_wait);
      // A false result from SleepFor ends the thread at once, without another refresh.
      if (!SleepFor(stop, wait)) return;
      auto refreshed = RefreshToken(data);
      if (refreshed) {
        core::DebugLog("[auth] token refreshed successfully");
        // The next pass computes its wait from the ExpiresAt just set.
        continue;
      }
      core::DebugLog("[auth] token refresh failed: {}", refreshed.error().message);
      // The next pass adds its computed wait: for an expired token with default options, that
      // makes 30 + 10 = 40 seconds between attempts.
      if (!SleepFor(stop, options.retry_wait)) return;
    }
  });
}

}  // namespace quorlane::auth
