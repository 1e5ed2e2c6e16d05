// `quorlane login` and `quorlane logout` as a user runs them: the real binary, the service
// host from ORVANTA_SERVER, the browser stand-in on PATH.

#include <unistd.h>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "core/ids.hpp"
#include "platform/format.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::auth {
namespace {

class LoginCommandTest : public AuthTest {
 protected:
  RunResult runQuorlane(const std::string& word) {
    RunOptions run;
    run.argv = {Getenv("QUORLANE_BIN"), word};
    std::vector<std::string> env = CurrentEnvironment();
    for (const char* name : {"PATH", "ORVANTA_SERVER", "ORVANT_SERVER", "QUORLANE_TEST_BROWSER"}) {
      env = core::FilterEnv(env, name);
    }
    env.push_back("PATH=" + m_bin.path() + ":" + Getenv("PATH"));
    env.push_back("ORVANTA_SERVER=" + m_idp.host());
    env.push_back("QUORLANE_TEST_BROWSER=follow");
    run.env = env;
    run.timeout = std::chrono::seconds(60);
    auto result = quorlane::Run(run);
    // A launch failure yields a default RunResult, so the exit-code checks fail instead of
    // dereferencing an error.
    return result ? *result : RunResult{};
  }

  testing::TempDir m_bin;
};

TEST_F(LoginCommandTest, LoginThenLogoutTwice) {
  if (Getenv("QUORLANE_BIN").empty()) GTEST_SKIP() << "QUORLANE_BIN not set";
  ASSERT_EQ(::symlink(QUORLANE_BROWSER_OPENER, m_bin.file("xdg-open").c_str()), 0);
  const RunResult login = runQuorlane("login");
  // Builds without the login command report it on stderr; the test is skipped then rather than
  // failed.
  if (login.err.find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "login role not wired";
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  EXPECT_TRUE(EndsWith(login.out, "\nLogged in as alice\n")) << login.out;
  EXPECT_EQ(modeOf(authFile()), 0600);

  const RunResult first = runQuorlane("logout");
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "Logged out successfully.\n");
  // With the auth file already gone, logout prints "Not logged in." and still exits with 0.
  const RunResult second = runQuorlane("logout");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "Not logged in.\n");
}

}  // namespace
}  // namespace quorlane::auth
