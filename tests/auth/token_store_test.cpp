#include "auth/token_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "auth/encoding.hpp"
#include "auth_fixture.hpp"
#include "core/debug.hpp"
#include "platform/files.hpp"

namespace quorlane::auth {
namespace {

using namespace std::chrono_literals;

// Builds three dot-separated parts: a base64url header, the payload exactly as given, and a fixed
// "sig" part. This lets tests pass payloads that are not valid base64url.
std::string jwtWithPayload(const std::string& payload) {
  return Base64URLEncode(R"({"alg":"none"})") + "." + payload + ".sig";
}

std::string jwtWithClaims(const nlohmann::json& claims) {
  return jwtWithPayload(Base64URLEncode(claims.dump()));
}

// A missing log reads as an empty string, so the find checks fail instead of aborting.
std::string debugLogText() {
  auto text = ReadFile(core::kDebugLogPath);
  return text ? *text : std::string();
}

TEST(AuthDataTest, WritesKeysInOrderIndentedWithoutTrailingNewline) {
  AuthData data;
  data.AccessToken = "a<b";
  data.RefreshToken = "r";
  data.ExpiresAt = 1700000000;
  data.KeycloakURL = "https://id.example";
  data.Realm = "main";
  data.User.Sub = "s";
  data.User.PreferredUsername = "p";
  EXPECT_EQ(DumpJson(data.ToJson(), 2),
            "{\n"
            "  \"access_token\": \"a\\u003cb\",\n"
            "  \"refresh_token\": \"r\",\n"
            "  \"expires_at\": 1700000000,\n"
            "  \"keycloak_url\": \"https://id.example\",\n"
            "  \"realm\": \"main\",\n"
            "  \"user\": {\n"
            "    \"sub\": \"s\",\n"
            "    \"preferred_username\": \"p\"\n"
            "  }\n"
            "}");
  data.User.Email = "e@x";
  data.User.Picture = "https://pic";
  auto back = AuthData::FromJson(Json::parse(DumpJson(data.ToJson())));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, data);
}

// Rejects string or fractional expires_at, a number as access_token, an array as user, and a
// top-level array.
TEST(AuthDataTest, RejectsMembersOfTheWrongType) {
  for (const char* text : {R"({"expires_at":"soon"})", R"({"access_token":5})", R"({"user":[]})",
                           R"([1,2])", R"({"expires_at":1.5})"}) {
    EXPECT_FALSE(AuthData::FromJson(Json::parse(text))) << text;
  }
}

TEST(DecodeJWTUserTest, Table) {
  const nlohmann::json full = {
      {"sub", "u1"}, {"preferred_username", "bob"}, {"email", "b@x"}, {"picture", "p"}};
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: decodes
    std::string username;
  };
  // Unpadded payloads of each length class: 12 bytes -> 16 chars, 13 -> 18, 14 -> 19.
  const std::string len4n = Base64URLEncode(R"({"sub":"ab"})");
  const std::string len4n2 = Base64URLEncode(R"({"sub":"abc"})");
  const std::string len4n3 = Base64URLEncode(R"({"sub":"abcd"})");
  // These guard the length classes the cases rely on, so a change in Base64URLEncode shows up here
  // first.
  ASSERT_EQ(len4n.size() % 4, 0u);
  ASSERT_EQ(len4n2.size() % 4, 2u);
  ASSERT_EQ(len4n3.size() % 4, 3u);
  const std::vector<Case> cases = {
      {"full claims", jwtWithClaims(full), "", "bob"},
      {"4n payload", jwtWithPayload(len4n), "", ""},
      {"4n+2 payload gets ==", jwtWithPayload(len4n2), "", ""},
      {"4n+3 payload gets =", jwtWithPayload(len4n3), "", ""},
      {"4n+1 payload cannot decode", jwtWithPayload(len4n + "A"),
       "failed to decode JWT payload: ", ""},
      {"two parts", "a.b", "invalid JWT format", ""},
      {"four parts", "a.b.c.d", "invalid JWT format", ""},
      {"one part", "opaque-token", "invalid JWT format", ""},
      {"standard alphabet is not URL-safe", jwtWithPayload("e30+"),
       "failed to decode JWT payload: ", ""},
      {"payload not JSON", jwtWithPayload(Base64URLEncode("not json")),
       "failed to parse JWT claims: ", ""},
      {"claim of the wrong type", jwtWithClaims({{"sub", 7}}), "failed to parse JWT claims: ", ""},
  };
  for (const auto& c : cases) {
    auto user = DecodeJWTUser(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(user) << c.name << ": " << user.error().message;
      EXPECT_EQ(user->PreferredUsername, c.username) << c.name;
    } else {
      ASSERT_FALSE(user) << c.name;
      EXPECT_EQ(user.error().message.rfind(c.error, 0), 0u)
          << c.name << ": " << user.error().message;
    }
  }
  // Decoding an unpadded 4n+2 payload must still give the exact claim, sub "abc".
  auto user = DecodeJWTUser(jwtWithPayload(len4n2));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Sub, "abc");
}

TEST(NeedsRefreshTest, ThirtySecondRule) {
  struct Case {
    int64_t left;
    bool refresh;
  };
  // NeedsRefresh(expires_at, now) is true only with fewer than 30 seconds left: 1031 and 1030 keep
  // the token, 1029 and anything expired refresh.
  for (const Case& c : std::vector<Case>{{31, false}, {30, false}, {29, true}, {-3600, true}}) {
    EXPECT_EQ(NeedsRefresh(1000 + c.left, 1000), c.refresh) << c.left;
  }
  // The extreme values must give the plain answers without overflow.
  EXPECT_FALSE(NeedsRefresh(INT64_MAX, 1000));
  EXPECT_TRUE(NeedsRefresh(INT64_MIN, 1000));
}

using TokenStoreTest = AuthTest;

// The state directory is created 0700 and the file 0600, and the file ends at '}' with no trailing
// newline.
TEST_F(TokenStoreTest, SaveCreatesPrivateDirectoryAndFile) {
  ASSERT_TRUE(SaveAuth(storedLogin(123)));
  EXPECT_EQ(modeOf(stateDir()), 0700);
  EXPECT_EQ(modeOf(authFile()), 0600);
  auto loaded = LoadAuth();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, storedLogin(123));
  EXPECT_EQ(readAuthFile().back(), '}');
}

TEST_F(TokenStoreTest, SaveOverReadableFileLeavesOnlyPrivateFile) {
  ASSERT_TRUE(MakeDirs(stateDir(), 0755));
  ASSERT_TRUE(WriteFileAtomic(authFile(), "{}", 0644));
  ASSERT_TRUE(SaveAuth(storedLogin(5)));
  EXPECT_EQ(modeOf(authFile()), 0600);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(stateDir()))
    ++entries;
  EXPECT_EQ(entries, 1) << "temporary file left behind";
}

TEST_F(TokenStoreTest, LoadErrorsAreNotLoggedIn) {
  EXPECT_FALSE(LoadAuth());
  auto token = GetValidToken();
  ASSERT_FALSE(token);
  // The error text carries the system's "No such file" message for a missing auth file.
  EXPECT_NE(token.error().message.find("No such file"), std::string::npos) << token.error().message;
  ASSERT_TRUE(MakeDirs(stateDir(), 0700));
  ASSERT_TRUE(WriteFileAtomic(authFile(), "{\"access_token\":", 0600));
  EXPECT_FALSE(LoadAuth());
}

TEST_F(TokenStoreTest, RefreshOnlyWhenLessThanThirtySecondsLeft) {
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t left;
    bool refreshed;
  };
  int requests = 0;
  for (const Case& c : std::vector<Case>{{31, false}, {30, false}, {29, true}}) {
    ASSERT_TRUE(SaveAuth(storedLogin(now + c.left)));
    auto token = GetValidTokenAt(now);
    ASSERT_TRUE(token) << token.error().message;
    if (c.refreshed) ++requests;
    EXPECT_EQ(static_cast<int>(tokenRequests().size()), requests) << c.left;
    EXPECT_EQ(token->Token != "stored-access-token", c.refreshed) << c.left;
    EXPECT_EQ(token->Token, token->Auth.AccessToken);
  }
  // The refresh went out with the fixed client id and the stored refresh token, and the
  // file now holds the new tokens and the identity from the new access token.
  const auto form = tokenRequests()[0]["form"];
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["client_id"], "quorlane-cli");
  EXPECT_EQ(form["refresh_token"], "stored-refresh-token");
  EXPECT_EQ(tokenRequests()[0]["content_type"], "application/x-www-form-urlencoded");
  auto saved = LoadAuth();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->RefreshToken, "refresh-1");
  EXPECT_EQ(saved->User.PreferredUsername, "alice");
  EXPECT_EQ(saved->User.Email, "alice@example.test");
  EXPECT_NEAR(static_cast<double>(saved->ExpiresAt), static_cast<double>(UnixNow() + 300), 5);
  EXPECT_EQ(modeOf(authFile()), 0600);
}

// Reserved characters in the refresh token are percent-encoded, with space as %20, so the injected
// "&grant_type=password" stays part of the token value and grant_type keeps its own value.
TEST_F(TokenStoreTest, RefreshTokenIsPercentEncodedInTheForm) {
  AuthData data = storedLogin(0);
  data.RefreshToken = "a+b&grant_type=password c=%";
  ASSERT_TRUE(RefreshToken(data));
  const auto request = tokenRequests()[0];
  EXPECT_EQ(request["form"]["refresh_token"], "a+b&grant_type=password c=%");
  EXPECT_EQ(request["form"]["grant_type"], "refresh_token");
  EXPECT_NE(request["body"].get<std::string>().find(
                "refresh_token=a%2Bb%26grant_type%3Dpassword%20c%3D%25"),
            std::string::npos)
      << request["body"];
}

// Each case stores a login that expired 10 seconds ago, so a refresh is forced. A failure must
// leave the file byte for byte as before and keep the refresh token out of the message.
TEST_F(TokenStoreTest, FailedRefreshLeavesFileUnchanged) {
  const std::vector<ScriptedReply> cases = {
      {"rejected", 400, R"({"error":"invalid_grant"})",
       R"(token refresh failed: refresh failed (status 400): {"error":"invalid_grant"})"},
      {"server error", 503, "down", "token refresh failed: refresh failed (status 503): down"},
      {"not JSON", 200, "<html>",
       "token refresh failed: failed to decode token response: invalid JSON"},
      {"no access token", 200, R"({"refresh_token":"r2","expires_in":60})",
       "token refresh failed: failed to decode token response: reply has no access_token"},
      {"expires_in not a number", 200, R"({"access_token":"x","expires_in":"60"})",
       "token refresh failed: failed to decode token response: "},
  };
  const int64_t now = UnixNow();
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveAuth(storedLogin(now - 10)));
    const std::string before = readAuthFile();
    ASSERT_TRUE(m_idp.Post("/_script/token", {{"status", c.status}, {"body", c.body}}));
    auto token = GetValidTokenAt(now);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().message.rfind(c.error, 0), 0u)
        << c.name << ": " << token.error().message;
    EXPECT_EQ(token.error().message.find("stored-refresh-token"), std::string::npos);
    EXPECT_EQ(readAuthFile(), before) << c.name;
  }
}

// Port 1 on loopback does not answer, so the error comes from the request itself rather than from
// a reply status.
TEST_F(TokenStoreTest, UnreachableProviderIsARequestFailure) {
  AuthData data = storedLogin(0);
  data.KeycloakURL = "http://127.0.0.1:1";
  auto status = RefreshToken(data);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message.rfind("refresh request failed: ", 0), 0u)
      << status.error().message;
}

// A reply without refresh_token keeps the old one, and an opaque access token keeps the old user.
// RefreshToken also writes the updated data to disk.
TEST_F(TokenStoreTest, ReplyWithoutRefreshTokenKeepsTheOldOneAndOpaqueTokenKeepsUser) {
  AuthData data = storedLogin(0);
  ASSERT_TRUE(
      m_idp.Post("/_script/token",
                 {{"status", 200}, {"body", R"({"access_token":"opaque","expires_in":120})"}}));
  ASSERT_TRUE(RefreshToken(data));
  EXPECT_EQ(data.AccessToken, "opaque");
  EXPECT_EQ(data.RefreshToken, "stored-refresh-token");
  EXPECT_EQ(data.User.PreferredUsername, "old-name");
  auto saved = LoadAuth();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, data);
}

// Claims without email or picture leave those keys out of the file instead of writing empty
// values.
TEST_F(TokenStoreTest, ClaimsWithoutEmailAndPictureAreSavedWithoutThem) {
  ASSERT_TRUE(m_idp.Post("/_script/claims", {{"sub", "s9"}, {"preferred_username", "carol"}}));
  AuthData data = storedLogin(0);
  ASSERT_TRUE(RefreshToken(data));
  const std::string text = readAuthFile();
  EXPECT_NE(text.find("\"preferred_username\": \"carol\""), std::string::npos) << text;
  EXPECT_EQ(text.find("email"), std::string::npos) << text;
  EXPECT_EQ(text.find("picture"), std::string::npos) << text;
}

// With no stored login the thread must return on its own; otherwise join would block forever.
TEST_F(TokenStoreTest, RefreshLoopEndsAtOnceWithoutLogin) {
  std::jthread loop = StartTokenRefreshLoop();
  loop.join();  // no stop request: the loop must end by itself
}

TEST_F(TokenStoreTest, RefreshLoopWaitsMinimumThenRefreshesAndRetriesAfterFailure) {
  // The stored login expired an hour ago, so the loop refreshes at the first chance; the first
  // reply is scripted as 401.
  ASSERT_TRUE(SaveAuth(storedLogin(UnixNow() - 3600)));
  ASSERT_TRUE(m_idp.Post("/_script/token", {{"status", 401}, {"body", "expired session"}}));
  RefreshLoopOptions options;
  options.min_wait = 300ms;
  options.retry_wait = 100ms;
  const auto started = std::chrono::steady_clock::now();
  std::jthread loop = StartTokenRefreshLoop(options);
  // First attempt (fails) after min_wait, second (succeeds) after retry_wait + min_wait.
  const auto deadline = started + 10s;
  while (tokenRequests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  loop.request_stop();
  loop.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_GE(tokenRequests().size(), 2u);
  // 700 ms is the 300 ms minimum wait, plus the 100 ms retry wait, plus another 300 ms minimum
  // wait.
  EXPECT_GE(elapsed, 700ms);
  auto saved = LoadAuth();
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->AccessToken, "stored-access-token");
  const std::string log = debugLogText();
  EXPECT_NE(log.find("[auth] token refresh failed: refresh failed (status 401): expired session"),
            std::string::npos);
  EXPECT_NE(log.find("[auth] token refreshed successfully"), std::string::npos);
  // The log names each outcome but holds neither the refresh token nor the new access token.
  EXPECT_EQ(log.find("stored-refresh-token"), std::string::npos);
  EXPECT_EQ(log.find(saved->AccessToken), std::string::npos);
}

TEST_F(TokenStoreTest, RefreshLoopStopsPromptlyWhileWaiting) {
  // The token is valid for an hour, so the loop is still waiting when the stop arrives.
  ASSERT_TRUE(SaveAuth(storedLogin(UnixNow() + 3600)));
  const auto started = std::chrono::steady_clock::now();
  {
    std::jthread loop = StartTokenRefreshLoop();
    std::this_thread::sleep_for(50ms);
  }  // the destructor asks for the stop and joins
  // Returning within 5 seconds and with no token request shows that the wait was interrupted
  // rather than run to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(tokenRequests().size(), 0u);
}

}  // namespace
}  // namespace quorlane::auth
