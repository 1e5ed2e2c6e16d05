#include "auth/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/callback_server.hpp"
#include "auth_fixture.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"

namespace quorlane::auth {
namespace {

using namespace std::chrono_literals;

struct LoginRun {
  // -1 stays only if the struct is filled without running the command.
  int status = -1;
  std::string out;
  std::string err;
};

// Login against the stand-ins, with the browser stand-in on PATH as xdg-open and open.
class LoginTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_TRUE(MakeDirs(m_bin.path(), 0755));
    for (const char* name : {"xdg-open", "open"}) {
      ASSERT_EQ(::symlink(QUORLANE_BROWSER_OPENER, m_bin.file(name).c_str()), 0);
    }
  }

  // Output and errors are captured in string streams instead of the terminal; wait bounds how long
  // the callback is awaited.
  LoginRun login(const std::string& host, std::chrono::milliseconds wait = 10s) {
    std::ostringstream out;
    std::ostringstream err;
    LoginOptions options;
    options.server_host = host;
    options.wait = wait;
    options.out = &out;
    options.err = &err;
    const int status = HandleLoginCommand(options);
    return {status, out.str(), err.str()};
  }

  // The page the browser stand-in ended on: its status line, then the body.
  std::string browserPage() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = ReadFile(m_browser_out)) return *text;
      std::this_thread::sleep_for(20ms);
    }
    return "<browser did not finish>";
  }

  // Whether anything still accepts connections on the port.
  static bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A probe of a free port in the ephemeral range can connect to itself.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Comparing our own local port with the target port tells such a self-connection apart from a
    // real listener.
    if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_port == addr.sin_port) {
      ok = false;
    }
    ::close(fd);
    return ok;
  }

  // Reads the port from the percent-encoded redirect_uri in the printed address. std::stoi stops
  // at the next '%': "...localhost%3A53127%2Fcallback" gives 53127, and -1 means the marker was
  // not printed.
  static int callbackPort(const std::string& out) {
    const std::string marker = "redirect_uri=http%3A%2F%2Flocalhost%3A";
    const size_t at = out.find(marker);
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + marker.size()));
  }

  testing::TempDir m_bin;
  // m_bin must be declared before this member and the ScopedEnv members that use its paths,
  // because members are initialised in declaration order.
  std::string m_browser_out = m_bin.file("page");
  testing::ScopedEnv m_path{"PATH", m_bin.path() + ":" + Getenv("PATH")};
  testing::ScopedEnv m_browser_mode{"QUORLANE_TEST_BROWSER", "follow"};
  testing::ScopedEnv m_browser_log{"QUORLANE_TEST_BROWSER_LOG", m_bin.file("visits")};
  testing::ScopedEnv m_browser_page{"QUORLANE_TEST_BROWSER_OUT", m_browser_out};
};

// The full flow: discovery, the printed authorization address, the browser following it to the
// callback, the code exchange, and a private auth file.
TEST_F(LoginTest, CompletesWithBrowserAndSavesPrivateLogin) {
  const LoginRun run = login(m_idp.host());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("Discovering auth configuration from " + m_idp.host() + "...\n", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("Opening browser to log in... (or visit: " + m_idp.url() +
                         "/realms/quorlane/protocol/openid-connect/"
                         "auth?client_id=quorlane-web&response_type=code"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(EndsWith(run.out, ")\nLogged in as alice\n")) << run.out;
  EXPECT_EQ(run.out.find("Note:"), std::string::npos);

  // The browser was sent to the printed address and saw the success page.
  const std::string page = browserPage();
  // The page file starts with the status code on its own line, followed by the HTML body.
  EXPECT_EQ(page.rfind("200\n<html><body><h2>Login successful!</h2>", 0), 0u) << page;

  // PKCE and state as the provider saw them; the stand-in checked the verifier itself.
  const auto authorize = m_idp.Get("/_inspect/authorize-requests");
  ASSERT_EQ(authorize.size(), 1u);
  const int port = callbackPort(run.out);
  EXPECT_EQ(authorize[0]["redirect_uri"], "http://localhost:" + std::to_string(port) + "/callback");
  EXPECT_EQ(authorize[0]["scope"], "openid profile email");
  EXPECT_EQ(authorize[0]["code_challenge_method"], "S256");
  // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest, the S256 challenge
  // size.
  EXPECT_EQ(authorize[0]["code_challenge"].get<std::string>().size(), 43u);
  // 22 characters is the unpadded base64url length of 16 bytes.
  EXPECT_EQ(authorize[0]["state"].get<std::string>().size(), 22u);
  const auto exchange = tokenRequests();
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["form"]["grant_type"], "authorization_code");
  // The exchange must repeat exactly the redirect_uri that was sent to the authorize endpoint.
  EXPECT_EQ(exchange[0]["form"]["redirect_uri"], authorize[0]["redirect_uri"]);
  EXPECT_EQ(exchange[0]["form"]["code_verifier"].get<std::string>().size(), 43u);

  EXPECT_EQ(modeOf(stateDir()), 0700);
  EXPECT_EQ(modeOf(authFile()), 0600);
  auto saved = LoadAuth();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->KeycloakURL, m_idp.url());
  EXPECT_EQ(saved->Realm, "quorlane");
  EXPECT_EQ(saved->RefreshToken, "refresh-2");
  EXPECT_EQ(saved->User.PreferredUsername, "alice");
  // Expected about 300 seconds after now, allowing 5 seconds of slack.
  EXPECT_NEAR(static_cast<double>(saved->ExpiresAt), static_cast<double>(UnixNow() + 300), 5);
  // The client id is not written to the auth file.
  EXPECT_EQ(readAuthFile().find("client"), std::string::npos);
  // Secrets never reach the terminal.
  for (const std::string& secret : {saved->AccessToken, saved->RefreshToken}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
  // The callback server must be stopped by the time HandleLoginCommand returns.
  EXPECT_FALSE(listening(port)) << "callback server still running";
}

// A client id and realm with spaces, '&' and '=' must be percent-encoded in the address (space as
// %20). The exchange form must still deliver the client id unchanged.
TEST_F(LoginTest, ValuesAreEncodedInTheAuthorizationURLAndForm) {
  testing::IdpProcess idp(QUORLANE_IDP_BIN, {"--client-id", "web app&x=1", "--realm", "team one"});
  ASSERT_TRUE(idp.ok());
  const LoginRun run = login(idp.host());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(
      run.out.find("/realms/team%20one/protocol/openid-connect/auth?client_id=web%20app%26x%3D1&"),
      std::string::npos)
      << run.out;
  const auto exchange = idp.Get("/_inspect/token-requests");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["form"]["client_id"], "web app&x=1");
  EXPECT_EQ(exchange[0]["form"]["grant_type"], "authorization_code");
}

TEST_F(LoginTest, NoteWhenLoginIsOptional) {
  testing::IdpProcess idp(QUORLANE_IDP_BIN, {"--auth-required", "false"});
  ASSERT_TRUE(idp.ok());
  const LoginRun run = login(idp.host());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(
      run.out.find(
          "...\nNote: authentication is not required on this server, but you can still log in.\n"
          "Opening browser"),
      std::string::npos)
      << run.out;
}

// Each case deletes the previous page file so browserPage cannot return a stale page.
// "forge-state" makes the browser return a different state, and a scripted authorize error makes
// the provider deny access. error_description is preferred over error in the message.
TEST_F(LoginTest, CallbackOutcomesThatFail) {
  struct Case {
    std::string name;
    std::string browser;
    nlohmann::json authorize_error;  // null: the provider approves
    std::string error;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"forged state", "forge-state", nullptr, "Error: state mismatch\n",
       "400\nInvalid state parameter"},
      {"access denied",
       "follow",
       {{"error", "access_denied"}},
       "Error: login failed: access_denied\n",
       "400\nLogin failed"},
      {"denied with description",
       "follow",
       {{"error", "access_denied"}, {"error_description", "User said no"}},
       "Error: login failed: User said no\n",
       "400\nLogin failed"},
  };
  for (const auto& c : cases) {
    ::unlink(m_browser_out.c_str());
    testing::ScopedEnv mode("QUORLANE_TEST_BROWSER", c.browser);
    if (!c.authorize_error.is_null()) {
      ASSERT_TRUE(m_idp.Post("/_script/authorize", c.authorize_error));
    }
    const LoginRun run = login(m_idp.host());
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.error) << c.name;
    EXPECT_EQ(browserPage().rfind(c.page, 0), 0u) << c.name << ": " << browserPage();
    EXPECT_FALSE(listening(callbackPort(run.out))) << c.name;
  }
  // None of the failed callbacks reached the token endpoint or wrote an auth file.
  EXPECT_EQ(tokenRequests().size(), 0u);
  EXPECT_EQ(readAuthFile(), "<missing>");
}

// The wait is only 300 ms, yet the message still says "2 minutes", so the text does not follow
// options.wait.
TEST_F(LoginTest, TimesOutWithoutCallbackAndStopsServer) {
  testing::ScopedEnv mode("QUORLANE_TEST_BROWSER", "none");
  const LoginRun run = login(m_idp.host(), 300ms);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: login timed out (2 minutes)\n");
  EXPECT_FALSE(listening(callbackPort(run.out)));
  // The opener was still asked to show the page.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The opener writes its visits log on its own schedule, so the log is polled for up to 10
  // seconds.
  while (!ReadFile(m_bin.file("visits")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto visits = ReadFile(m_bin.file("visits"));
  ASSERT_TRUE(visits);
  EXPECT_EQ(visits->rfind(m_idp.url() + "/realms/quorlane/protocol/openid-connect/auth?", 0), 0u);
}

TEST_F(LoginTest, BadAuthConfigurations) {
  const std::string kc = "\"keycloakUrl\":\"" + m_idp.url() + "\"";
  // Each reply is scripted as the service's auth-config answer. Errors are checked as prefixes,
  // and the browser must never be opened for a bad configuration.
  const std::vector<ScriptedReply> cases = {
      {"empty client id", 200,
       "{" + kc + R"(,"realm":"quorlane","clientId":"","authRequired":true})",
       "Error: server did not return valid auth configuration.\n"},
      {"no realm", 200, "{" + kc + R"(,"clientId":"c"})",
       "Error: server did not return valid auth configuration.\n"},
      {"provider not a web address", 200,
       R"({"keycloakUrl":"file:///etc","realm":"r","clientId":"c"})",
       "Error: server did not return valid auth configuration.\n"},
      {"service error", 500, "oops",
       "Error: could not fetch auth config: auth-config returned status 500\n"},
      {"not JSON", 200, "<html>", "Error: could not fetch auth config: invalid JSON"},
      {"wrong member type", 200, R"({"authRequired":"yes"})",
       "Error: could not fetch auth config: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_idp.Post("/_script/auth-config", {{"status", c.status}, {"body", c.body}}));
    const LoginRun run = login(m_idp.host());
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.name << ": " << run.err;
    EXPECT_EQ(run.out.find("Opening browser"), std::string::npos) << c.name;
  }
  // Port 1 on loopback is used as an address where nothing answers, so the fetch itself fails.
  const LoginRun unreachable = login("127.0.0.1:1");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err.rfind("Error: could not fetch auth config: ", 0), 0u)
      << unreachable.err;
}

TEST_F(LoginTest, TokenExchangeFailures) {
  // Each scripted token reply fails the exchange with a message prefix. Afterwards no auth file
  // may exist.
  const std::vector<ScriptedReply> cases = {
      {"rejected", 400, R"({"error":"invalid_grant"})",
       "Error: token exchange failed (status 400): {\"error\":\"invalid_grant\"}\n"},
      {"not JSON", 200, "nope", "Error: failed to decode token response: invalid JSON"},
      {"no access token", 200, R"({"refresh_token":"r"})",
       "Error: failed to decode token response: reply has no access_token\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_idp.Post("/_script/token", {{"status", c.status}, {"body", c.body}}));
    const LoginRun run = login(m_idp.host());
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.name << ": " << run.err;
  }
  EXPECT_EQ(readAuthFile(), "<missing>");
}

// The shown name falls back from preferred_username to email to sub. An access token that is not a
// JWT logs in with an empty name and a warning on stderr.
TEST_F(LoginTest, NameShownFallsBackAndOpaqueTokenWarns) {
  struct Case {
    std::string name;
    std::string reply;  // empty: the stand-in's own tokens with these claims
    nlohmann::json claims;
    std::string shown;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"email when no username",
       "",
       {{"sub", "s1"}, {"email", "e@x.test"}},
       "Logged in as e@x.test\n",
       false},
      {"sub when nothing else", "", {{"sub", "s2"}}, "Logged in as s2\n", false},
      {"opaque access token", R"({"access_token":"opaque","refresh_token":"r","expires_in":60})",
       nullptr, "Logged in as \n", true},
  };
  for (const auto& c : cases) {
    if (!c.claims.is_null()) {
      ASSERT_TRUE(m_idp.Post("/_script/claims", c.claims));
    }
    if (!c.reply.empty()) {
      ASSERT_TRUE(m_idp.Post("/_script/token", {{"status", 200}, {"body", c.reply}}));
    }
    const LoginRun run = login(m_idp.host());
    ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_TRUE(EndsWith(run.out, c.shown)) << c.name << ": " << run.out;
    EXPECT_EQ(run.err, c.warned
                           ? "Warning: could not decode user info from token: invalid JWT format\n"
                           : "")
        << c.name;
  }
  // The opaque token was still saved, with an empty user.
  auto saved = LoadAuth();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, "opaque");
  // The last case's login is the one on disk.
  EXPECT_EQ(saved->User, AuthUserInfo{});
}

TEST_F(LoginTest, LogoutTwice) {
  ASSERT_TRUE(SaveAuth(storedLogin(1)));
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(HandleLogoutCommand(out, err), 0);
  EXPECT_EQ(HandleLogoutCommand(out, err), 0);
  EXPECT_EQ(out.str(), "Logged out successfully.\nNot logged in.\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(LoginTest, LogoutFailureIsReported) {
  ASSERT_TRUE(MakeDirs(authFile() + "/inside", 0700));
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(HandleLogoutCommand(out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str().rfind("Error: remove " + authFile() + ": ", 0), 0u) << err.str();
}

}  // namespace
}  // namespace quorlane::auth
