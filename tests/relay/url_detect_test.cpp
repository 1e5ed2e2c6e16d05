// Link detection in the relayed terminal stream.

#include <gtest/gtest.h>

#include "relay/url_detect.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::relay {
namespace {

// Each row pairs a URL with whether isLocalURL should treat its host as local. The expected
// results show that scheme and host case is ignored and any 127.x address counts as local. A
// local-looking name as only a prefix of a longer host, or inside the path, does not count, and
// neither does an IPv6 address other than ::1.
TEST(UrlDetectTest, LocalHosts) {
  struct Case {
    const char* url;
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://localhost/app", true},
      {"http://localhost:3000/app", true},
      {"HTTP://LOCALHOST:3000", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://0.0.0.0:5173", true},
      {"http://[::1]:8080/x", true},
      {"http://[::1]", true},
      {"https://localhost?x=1", true},
      {"https://localhost#frag", true},
      {"https://localhost.example.com/x", false},
      {"https://127example.com/x", false},
      {"https://[::2]:80/x", false},
      {"https://example.com/localhost", false},
      {"https://github.com/acme/site/pull/7", false},
  };
  for (const auto& c : cases) {
    // Streaming the URL into the failure message makes a failing row name itself.
    EXPECT_EQ(isLocalURL(c.url), c.local) << c.url;
  }
}

TEST(UrlDetectTest, ClassifiesClaudeSignInLinks) {
  // This classifier is built before the overrides below exist, so the three checks that use it see
  // the environment as it was when the test started.
  const UrlClassifier defaults = UrlClassifier::FromEnv();
  EXPECT_EQ(classifyURL("https://claude.ai/oauth/authorize?code=true", defaults), "claude-login");
  EXPECT_EQ(classifyURL("https://console.anthropic.com/oauth/code/callback", defaults),
            "claude-login");
  EXPECT_EQ(classifyURL("https://github.com/acme/site/pull/7", defaults), "");

  // The test expects classifyURL without a classifier argument to pick up these variables. The
  // exact host and any host starting with the prefix both match. The host that matched before no
  // longer does, so the variables replace the defaults rather than add to them.
  testing::ScopedEnv app("QUORLANE_CLAUDE_APP_HOST", "app.login.test");
  testing::ScopedEnv signin("QUORLANE_SIGNIN_HOST_PREFIX", "auth.login.");
  EXPECT_EQ(classifyURL("https://app.login.test/start"), "claude-login");
  EXPECT_EQ(classifyURL("https://auth.login.test/start"), "claude-login");
  EXPECT_EQ(classifyURL("https://claude.ai/oauth/authorize"), "");
}

// The defaulted == lets EXPECT_EQ compare whole vectors of reports, and operator<< below lets
// gtest print them on a mismatch.
struct Reported {
  std::string url;
  std::string context;
  bool operator==(const Reported&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reported& r) {
  return os << "{" << r.url << ", " << r.context << "}";
}

// Output frames as ttyd sends them: type byte "0", then the text.
std::vector<Reported> feed(const std::vector<std::string>& texts) {
  std::vector<Reported> out;
  // The classifier is given directly rather than through FromEnv, so the sign-in case below relies
  // only on these two values.
  UrlDetector detector(
      [&](const std::string& u, const std::string& ctx) {
        out.push_back({u, ctx});
      },
      UrlClassifier{"claude.ai", "console.anthropic."});
  // All frames of a case go to one detector in order, so what it keeps between calls is exercised:
  // partial URLs and URLs already reported.
  for (const auto& t : texts) detector.Feed("0" + t);
  return out;
}

TEST(UrlDetectTest, ReportsEachNewNonLocalUrlOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<Reported> reported;
  };
  // The frames of "oldest text dropped" are 4210 and 4123 bytes, 8333 in all with no line break.
  const std::string pad(4100, 'y');
  const std::vector<Case> cases = {
      {"plain",
       {"open https://github.com/acme/site/pull/7 now\r\n"},
       {{"https://github.com/acme/site/pull/7", ""}}},
      {"nine characters after the scheme", {"http://abcdefghi \r\n"}, {}},
      {"ten characters after the scheme", {"http://abcdefghij \r\n"}, {{"http://abcdefghij", ""}}},
      {"colour codes inside",
       {"\x1b[1mhttps://exa\x1b[31mmple.com/pa\x1b[0mth\x1b[m\r\n"},
       {{"https://example.com/path", ""}}},
      {"title sequence before",
       {"\x1b]0;claude\x07https://example.com/docs\x07"},
       {{"https://example.com/docs", ""}}},
      {"ends at quotes, brackets and backslash",
       {"href=\"https://example.com/q\" <https://example.org/a> 'https://example.net/b'\\x"},
       {{"https://example.com/q", ""},
        {"https://example.org/a", ""},
        {"https://example.net/b", ""}}},
      {"printed twice",
       {"https://example.com/again\r\n", "https://example.com/again\r\n"},
       {{"https://example.com/again", ""}}},
      {"split over frames",
       {"see https://exa", "mple.com/split\r\n"},
       {{"https://example.com/split", ""}}},
      {"local servers only marked", {"http://localhost:3000/app http://127.0.0.1:8080/x\r\n"}, {}},
      {"sign-in link",
       {"Browse to https://claude.ai/oauth/authorize?code=true\r\n"},
       {{"https://claude.ai/oauth/authorize?code=true", "claude-login"}}},
      // 8192+ bytes without a line break: only the last 4096 are kept, so the start of the
      // URL is gone when its end arrives.
      {"oldest text dropped",
       {std::string(4200, 'x') + "https://cu", "tting.example.com/page " + pad},
       {}},
      {"long run kept whole below the limit",
       {std::string(4000, 'x') + " https://cu", "tting.example.com/page " + pad.substr(0, 100)},
       {{"https://cutting.example.com/page", ""}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure raised in this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.frames), c.reported);
  }
}

}  // namespace
}  // namespace quorlane::relay
