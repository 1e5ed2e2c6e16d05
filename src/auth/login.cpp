/*
 * Runs the login and logout commands. Login fetches the service's auth configuration and creates a
 * PKCE verifier, its challenge and a state value. It starts CallbackServer on a loopback port,
 * opens the authorization page in a browser and waits for the code. It then exchanges the code
 * with the verifier at the realm's token endpoint and stores the tokens and user details with
 * SaveAuth. Logout only deletes the stored auth file.
 */
#include "auth/login.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "auth/callback_server.hpp"
#include "auth/encoding.hpp"
#include "auth/token_endpoint.hpp"
#include "auth/token_store.hpp"
#include "core/debug.hpp"
#include "core/ids.hpp"
#include "platform/format.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::auth {
namespace {

// The provider's pages are opened in a browser and its endpoints get our secrets: only
// web addresses qualify, never file: or a custom scheme a desktop would hand to some program.
bool isWebURL(std::string_view url) {
  return StartsWith(url, "https://") || StartsWith(url, "http://");
}

}  // namespace

Result<AuthConfigResponse> FetchAuthConfig(const std::string& server_host) {
  auto response =
      HttpGet(ServiceURL(server_host, "/api/lives/auth-config"), {}, kAuthConfigTimeout);
  if (!response) return tl::unexpected(response.error());
  if (response->status != 200)
    return Fail(fmt::format("auth-config returned status {}", response->status));
  auto json = ParseJson(response->body);
  if (!json) return tl::unexpected(json.error());
  AuthConfigResponse config;
  // All five checks run while the list is built; the loop then returns the first failure in list
  // order.
  for (auto st : {RequireObject(*json, "auth config"),
                  ReadStringMember(*json, "keycloakUrl", config.KeycloakURL),
                  ReadStringMember(*json, "realm", config.Realm),
                  ReadStringMember(*json, "clientId", config.ClientID),
                  ReadBoolMember(*json, "authRequired", config.AuthRequired)}) {
    if (!st) return tl::unexpected(st.error());
  }
  return config;
}

std::string GeneratePKCEVerifier() {
  // 32 random bytes encode to a 43-character verifier.
  return Base64URLEncode(RandomBytes(32));
}

std::string GeneratePKCEChallenge(const std::string& verifier) {
  // The S256 challenge: the digest of the verifier text, encoded to 43 characters.
  return Base64URLEncode(Sha256(verifier));
}

std::string GenerateState() {
  // 16 random bytes encode to a 22-character state.
  return Base64URLEncode(RandomBytes(16));
}

std::string BuildAuthorizationURL(const AuthConfigResponse& config, const std::string& redirect_uri,
                                  const std::string& challenge, const std::string& state) {
  // The scope is written already encoded, with '+' for blanks; every other value passes through
  // UrlEncode.
  return fmt::format(
      "{}?client_id={}&response_type=code&redirect_uri={}&scope=openid+profile+email"
      "&code_challenge={}&code_challenge_method=S256&state={}",
      RealmEndpointURL(config.KeycloakURL, config.Realm, "auth"), UrlEncode(config.ClientID),
      UrlEncode(redirect_uri), UrlEncode(challenge), UrlEncode(state));
}

Status OpenBrowser(const std::string& url) {
  // Prefers xdg-open and falls back to open; when neither is on PATH, the error names open.
  const std::string program = LookPath("xdg-open").empty() ? "open" : "xdg-open";
  if (LookPath(program).empty()) {
    return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
  }
  // Fire and forget: a browser started by the opener may outlive the login, and nothing
  // waits for it. The thread holds only its own copies.
  std::thread([program, url] {
    RunOptions run;
    run.argv = {program, url};
    (void)Run(run);
  }).detach();
  return Ok();
}

int HandleLoginCommand(const LoginOptions& options) {
  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  std::ostream& err = options.err != nullptr ? *options.err : std::cerr;
  // An empty server_host means the host from GetServerHost.
  const std::string host =
      options.server_host.empty() ? core::GetServerHost() : options.server_host;

  out << "Discovering auth configuration from " << host << "...\n" << std::flush;
  auto config = FetchAuthConfig(host);
  if (!config) {
    err << "Error: could not fetch auth config: " << config.error().message << "\n";
    return 1;
  }
  // A server that does not require auth only gets a note; the login goes on.
  if (!config->AuthRequired) {
    out << "Note: authentication is not required on this server, but you can still log in.\n";
  }
  // KeycloakURL must be a web address, because the browser opens it and the verifier is posted to
  // it.
  if (config->KeycloakURL.empty() || config->Realm.empty() || config->ClientID.empty() ||
      !isWebURL(config->KeycloakURL)) {
    err << "Error: server did not return valid auth configuration.\n";
    return 1;
  }

  const std::string verifier = GeneratePKCEVerifier();
  const std::string challenge = GeneratePKCEChallenge(verifier);
  const std::string state = GenerateState();

  auto server = CallbackServer::Listen();
  if (!server) {
    err << "Error: could not start local server: " << server.error().message << "\n";
    return 1;
  }
  // The listener is on 127.0.0.1; the redirect names localhost, as the client is registered.
  const std::string redirect_uri = fmt::format("http://localhost:{}/callback", (*server)->Port());
  // Serve runs before the browser is opened, so even a fast redirect finds the state stored and
  // connections being accepted.
  const std::string url = BuildAuthorizationURL(*config, redirect_uri, challenge, state);
  (*server)->Serve(state);

  out << "Opening browser to log in... (or visit: " << url << ")\n" << std::flush;
  if (auto opened = OpenBrowser(url); !opened) {
    // The printed address still works.
    core::Debugf("[auth] could not open a browser: {}", opened.error().message);
  }

  // Stop runs right after Wait, whatever the outcome, so the port is closed before the token
  // exchange.
  auto result = (*server)->Wait(options.wait);
  (*server)->Stop();
  // No value means nothing arrived in time; an error value is the handler's state or provider
  // failure.
  if (!result) {
    err << "Error: login timed out (2 minutes)\n";
    return 1;
  }
  if (!*result) {
    err << "Error: " << result->error().message << "\n";
    return 1;
  }
  const std::string& code = **result;

  // PKCE requires the same redirect_uri and the verifier behind the challenge at this step.
  auto response = PostForm(RealmEndpointURL(config->KeycloakURL, config->Realm, "token"),
                           FormBody({{"grant_type", "authorization_code"},
                                     {"client_id", config->ClientID},
                                     {"code", code},
                                     {"redirect_uri", redirect_uri},
                                     {"code_verifier", verifier}}));
  if (!response) {
    err << "Error: token exchange failed: " << response.error().message << "\n";
    return 1;
  }
  if (response->status != 200) {
    err << fmt::format("Error: token exchange failed (status {}): {}\n", response->status,
                       response->body);
    return 1;
  }
  auto reply = ParseTokenReply(response->body);
  if (!reply) {
    err << "Error: failed to decode token response: " << reply.error().message << "\n";
    return 1;
  }

  // A token whose claims cannot be decoded still completes the login, with an empty user and a
  // warning.
  AuthUserInfo user;
  if (auto decoded = DecodeJWTUser(reply->AccessToken)) {
    user = std::move(*decoded);
  } else {
    err << "Warning: could not decode user info from token: " << decoded.error().message << "\n";
  }

  AuthData data;
  data.AccessToken = reply->AccessToken;
  data.RefreshToken = reply->RefreshToken;
  // The expiry is stored as an absolute time: an ExpiresIn of 300 gives five minutes from now.
  data.ExpiresAt = AddSeconds(UnixNow(), reply->ExpiresIn);
  data.KeycloakURL = config->KeycloakURL;
  data.Realm = config->Realm;
  data.User = user;
  if (auto saved = SaveAuth(data); !saved) {
    err << "Error: failed to save auth: " << saved.error().message << "\n";
    return 1;
  }

  // The name falls back from preferred username to email to subject and may still be empty.
  std::string name = user.PreferredUsername;
  if (name.empty()) name = user.Email;
  if (name.empty()) name = user.Sub;
  out << "Logged in as " << name << "\n" << std::flush;
  return 0;
}

int HandleLogoutCommand(std::ostream& out, std::ostream& err) {
  const std::string path = AuthFilePath();
  // ENOENT means no stored login, which is reported as success.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      out << "Not logged in.\n";
      return 0;
    }
    err << "Error: remove " << path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  out << "Logged out successfully.\n";
  return 0;
}

int RunLogin(const std::vector<std::string>& /*args*/) {
  return HandleLoginCommand();
}

int RunLogout(const std::vector<std::string>& /*args*/) {
  return HandleLogoutCommand(std::cout, std::cerr);
}

}  // namespace quorlane::auth
