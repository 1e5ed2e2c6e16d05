#pragma once
// The stored login (auth.json in the state directory) and fresh access tokens from it.
// Every role that calls the service reads the file afresh through GetValidToken; the
// orchestrator also keeps the file fresh with a refresh loop while a broadcast runs.
// Tokens are secrets: nothing here prints or logs them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane::auth {

// The user's identity, read from the access token's claims.
struct AuthUserInfo {
  std::string Sub;                // "sub", always written
  std::string PreferredUsername;  // "preferred_username", always written
  std::string Email;              // "email", left out when empty
  std::string Picture;            // "picture", left out when empty

  OrderedJson ToJson() const;
  static Result<AuthUserInfo> FromJson(const Json& value);
  bool operator==(const AuthUserInfo&) const = default;
};

// The content of auth.json, keys in this order.
struct AuthData {
  std::string AccessToken;   // "access_token", a JWT
  std::string RefreshToken;  // "refresh_token"
  int64_t ExpiresAt = 0;     // "expires_at", Unix seconds
  std::string KeycloakURL;   // "keycloak_url", identity provider base URL
  std::string Realm;         // "realm"
  AuthUserInfo User;         // "user"

  OrderedJson ToJson() const;
  static Result<AuthData> FromJson(const Json& value);
  bool operator==(const AuthData&) const = default;
};

// Refresh always identifies itself with this client id; the file holds none.
inline constexpr const char* kRefreshClientID = "quorlane-cli";
inline constexpr const char* kAuthFileName = "auth.json";

// A token with less than this many seconds left is refreshed before use.
inline constexpr int64_t kRefreshMarginSeconds = 30;

// QuorlaneDir() + "/auth.json".
std::string AuthFilePath();

// Reads and parses auth.json. A missing or unreadable file or invalid JSON comes back as
// the underlying error; callers treat any error as "not logged in".
Result<AuthData> LoadAuth();

// Writes auth.json (indented by two, no trailing newline) through a temporary file with
// mode 0600 renamed over the old one; creates the state directory with mode 0700 first.
Status SaveAuth(const AuthData& data);

// True when the token has less than kRefreshMarginSeconds left at now (Unix seconds).
bool NeedsRefresh(int64_t expires_at, int64_t now);

struct ValidToken {
  std::string Token;  // the access token to send as a bearer token
  AuthData Auth;      // the record it came from, refreshed when it was due
};

// The stored access token, refreshed first when it has less than 30 seconds left.
// Errors: LoadAuth's unchanged, or "token refresh failed: <cause>".
Result<ValidToken> GetValidToken();
Result<ValidToken> GetValidTokenAt(int64_t now);

// Trades the record's refresh token for new tokens at its identity provider, updates the
// record in place and saves it. When the reply carries no new refresh token the old one is
// kept, since the provider may keep it valid.
Status RefreshToken(AuthData& data);

// Reads the identity claims out of a JWT. Neither signature nor expiry is checked.
Result<AuthUserInfo> DecodeJWTUser(std::string_view token);

// Waits of the refresh loop; tests shorten them.
struct RefreshLoopOptions {
  std::chrono::milliseconds min_wait{std::chrono::seconds(10)};    // never sooner than this
  std::chrono::milliseconds retry_wait{std::chrono::seconds(30)};  // extra pause after a failure
  std::function<int64_t()> now;                                    // Unix seconds; empty: the clock
};

// Loads auth.json once and keeps its tokens fresh until the returned thread is asked to
// stop (or destroyed). Ends at once when there is no stored login. Progress goes to the
// hook debug log, without tokens.
std::jthread StartTokenRefreshLoop(RefreshLoopOptions options = {});

// Current Unix time in seconds.
int64_t UnixNow();

}  // namespace quorlane::auth
