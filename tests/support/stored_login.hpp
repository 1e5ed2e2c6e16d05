#pragma once
// A login stored in the current state directory ($QUORLANE_HOME), valid for an hour, for
// tests of the roles that send its access token. Header-only: the tests that use it link
// the auth library themselves.

#include <string>

#include "auth/token_store.hpp"

namespace quorlane::testing {

inline Status SaveTestLogin(const std::string& access_token) {
  auth::AuthData data;
  data.AccessToken = access_token;
  data.RefreshToken = "refresh";
  data.ExpiresAt = auth::UnixNow() + 3600;
  data.KeycloakURL = "http://127.0.0.1:9";
  data.Realm = "r";
  return auth::SaveAuth(data);
}

}  // namespace quorlane::testing
