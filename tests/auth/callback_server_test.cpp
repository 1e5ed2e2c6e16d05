/*
 * Tests the local login callback: QueryValue decoding of query strings, and CallbackServer, where
 * Listen binds a port, Serve arms it with the expected state, Wait returns the first outcome or
 * nothing on timeout, and Stop closes it. Requests come from a curl subprocess, whose appended
 * HTTP status is split off from the body.
 */
#include "auth/callback_server.hpp"

#include <gtest/gtest.h>

#include "platform/subprocess.hpp"

namespace quorlane::auth {
namespace {

using namespace std::chrono_literals;

TEST(QueryValueTest, Table) {
  struct Case {
    std::string query;
    std::string key;
    std::string value;
  };
  // The cases cover '+' as a space, percent escapes in keys and values, the first of two duplicate
  // keys winning, a key without '=' giving an empty value, and a pair with a broken escape being
  // skipped so a later pair can match.
  const std::vector<Case> cases = {
      {"code=abc&state=xyz", "state", "xyz"},
      {"state=a%2Bb+c%26d", "state", "a+b c&d"},
      {"code=1&code=2", "code", "1"},
      {"code", "code", ""},
      {"other=1", "code", ""},
      {"", "code", ""},
      {"code=%zz&code=ok", "code", "ok"},  // a broken escape drops its pair
      {"code=%4", "code", ""},
      {"co%64e=v", "code", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.value) << c.query;
}

struct Fetched {
  std::string status;
  std::string body;
};

// curl's -w appends "\n" and the status code, so the text after the last newline is the status and
// everything before it is the body. A refused connection reports "000".
Fetched fetch(int port, const std::string& path) {
  RunOptions run;
  run.argv = {"curl",
              "-sS",
              "--max-time",
              "10",
              "-w",
              "\n%{http_code}",
              "http://127.0.0.1:" + std::to_string(port) + path};
  auto result = Run(run);
  if (!result) return {"run failed", result.error().message};
  const size_t cut = result->out.rfind('\n');
  return {result->out.substr(cut + 1), result->out.substr(0, cut)};
}

TEST(CallbackServerTest, FirstResultWinsAndOtherPathsAreNotFound) {
  auto server = CallbackServer::Listen();
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->Port();
  (*server)->Serve("s1");
  // A short Wait before any callback arrives returns an empty result rather than an error.
  EXPECT_FALSE((*server)->Wait(10ms));

  const Fetched missing = fetch(port, "/other?state=s1&code=c");
  EXPECT_EQ(missing.status, "404");
  EXPECT_FALSE((*server)->Wait(10ms)) << "a stray path must not end the wait";

  const Fetched first = fetch(port, "/callback?state=s1&code=first");
  EXPECT_EQ(first.status, "200");
  // Once a callback has been accepted, a later one with the wrong state still gets 400, but the
  // stored outcome stays "first".
  const Fetched second = fetch(port, "/callback?state=wrong");
  EXPECT_EQ(second.status, "400");
  EXPECT_EQ(second.body, "Invalid state parameter\n");

  auto result = (*server)->Wait(1s);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, "first");
  (*server)->Stop();
  (*server)->Stop();
  EXPECT_EQ(fetch(port, "/callback").status, "000");
}

TEST(CallbackServerTest, MissingStateNeverMatchesAndEmptyCodeFails) {
  auto server = CallbackServer::Listen();
  ASSERT_TRUE(server);
  (*server)->Serve("s1");
  // A callback without a state is rejected with 400 and ends the wait with the "state mismatch"
  // error.
  EXPECT_EQ(fetch((*server)->Port(), "/callback?code=c").status, "400");
  auto result = (*server)->Wait(1s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "state mismatch");

  auto other = CallbackServer::Listen();
  ASSERT_TRUE(other);
  (*other)->Serve("s2");
  // An empty code value fails the login; the error text has nothing after "login failed: ".
  const Fetched failed = fetch((*other)->Port(), "/callback?state=s2&code=");
  EXPECT_EQ(failed.status, "400");
  EXPECT_EQ(failed.body, "Login failed\n");
  auto outcome = (*other)->Wait(1s);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message, "login failed: ");
}

}  // namespace
}  // namespace quorlane::auth
