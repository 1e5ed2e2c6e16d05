#pragma once
// The login and logout commands: the authorization-code flow with PKCE (S256) against the
// identity provider the service names, with the code received on a loopback server.

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::auth {

// The service's auth configuration (GET /api/lives/auth-config).
struct AuthConfigResponse {
  std::string KeycloakURL;    // "keycloakUrl"
  std::string Realm;          // "realm"
  std::string ClientID;       // "clientId"
  bool AuthRequired = false;  // "authRequired"
};

// A service that never answers must not hang a login or a stream start for good.
inline constexpr std::chrono::seconds kAuthConfigTimeout{30};

// GET <scheme>://<host>/api/lives/auth-config. A status other than 200 gives
// "auth-config returned status N"; transport and decoding errors come back as they are.
Result<AuthConfigResponse> FetchAuthConfig(const std::string& server_host);

// 32 random bytes, URL-safe Base64 without fill (43 characters).
std::string GeneratePKCEVerifier();
// SHA-256 of the verifier's characters, encoded the same way (43 characters).
std::string GeneratePKCEChallenge(const std::string& verifier);
// 16 random bytes, encoded the same way (22 characters).
std::string GenerateState();

// The provider's authorization page with every query value percent-encoded.
std::string BuildAuthorizationURL(const AuthConfigResponse& config, const std::string& redirect_uri,
                                  const std::string& challenge, const std::string& state);

// Starts xdg-open (or, where there is none, open) with the URL and does not wait for it.
// Only a failure to find the program is reported.
Status OpenBrowser(const std::string& url);

struct LoginOptions {
  std::string server_host;                                  // empty: the service host
  std::chrono::milliseconds wait{std::chrono::minutes(2)};  // for the browser's callback
  std::ostream* out = nullptr;                              // null: standard output
  std::ostream* err = nullptr;                              // null: standard error
};

// `quorlane login`; returns the exit status (0 or 1).
int HandleLoginCommand(const LoginOptions& options = {});

// `quorlane logout`: deletes auth.json; returns the exit status (0 or 1).
int HandleLogoutCommand(std::ostream& out, std::ostream& err);

// Role entry points; both commands take no arguments and ignore any.
int RunLogin(const std::vector<std::string>& args);
int RunLogout(const std::vector<std::string>& args);

}  // namespace quorlane::auth
