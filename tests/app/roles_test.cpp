// Drives the real executable: dispatch words, exit statuses and the locale defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/subprocess.hpp"

namespace quorlane::app {
namespace {

std::string binary() { return std::getenv("QUORLANE_BIN"); }

RunResult runQuorlane(std::vector<std::string> args, std::vector<std::string> env = {}) {
  RunOptions o;
  o.argv = {binary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  if (env.empty()) o.env->push_back("PATH=/usr/bin:/bin");
  o.timeout = std::chrono::seconds(10);
  auto r = Run(o);
  EXPECT_TRUE(r.has_value());
  return r ? *r : RunResult{};
}

TEST(RolesTest, McpWithoutServePrintsUsage) {
  for (auto args : {std::vector<std::string>{"mcp"}, std::vector<std::string>{"mcp", "start"}}) {
    auto r = runQuorlane(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "usage: quorlane mcp serve\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quorlane::app

#include "app/roles.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::app {
namespace {

TEST(RolesTest, LocaleDefaultsFillOnlyUnsetOrEmpty) {
  struct Case {
    const char* lang;
    const char* lc_all;
    const char* want_lang;
    const char* want_lc_all;
  };
  const Case cases[] = {
      {"", "", "C.UTF-8", "C.UTF-8"},
      {"de_DE.UTF-8", "", "de_DE.UTF-8", "C.UTF-8"},
      {"", "fr_FR.UTF-8", "C.UTF-8", "fr_FR.UTF-8"},
      {"en_US.UTF-8", "POSIX", "en_US.UTF-8", "POSIX"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv lang("LANG", c.lang);
    testing::ScopedEnv lc("LC_ALL", c.lc_all);
    if (c.lang[0] == '\0' && c.lc_all[0] == '\0') ::setenv("LANG", "", 1);  // set but empty
    SetLocaleDefaults();
    EXPECT_STREQ(std::getenv("LANG"), c.want_lang);
    EXPECT_STREQ(std::getenv("LC_ALL"), c.want_lc_all);
  }
}

TEST(RolesTest, UnknownFirstWordsStartTheOrchestrator) {
  // "Hook" and "-help" are not role words; the orchestrator then needs a terminal, which a
  // test has not, so it fails with its own start-up message instead of a role's.
  testing::TempDir home;
  for (std::string word : {"Hook", "-help"}) {
    auto r = runQuorlane(
        {word}, {"PATH=/nonexistent", "HOME=" + home.path(), "QUORLANE_HOME=" + home.path()});
    EXPECT_EQ(r.err.find(word + " is not available"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("needs a terminal"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST(RolesTest, HelpAndVersionPrintAndSucceed) {
  testing::TempDir home;
  const std::vector<std::string> env = {"PATH=/nonexistent", "HOME=" + home.path(),
                                        "QUORLANE_HOME=" + home.path()};
  for (std::string word : {"--help", "-h"}) {
    auto r = runQuorlane({word}, env);
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out.rfind("usage: quorlane", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("stop-broadcast"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  auto r = runQuorlane({"--version"}, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "quorlane " QUORLANE_TEST_VERSION "\n");
  EXPECT_EQ(r.err, "");
  // Nothing was started: no state directory, no control socket.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.quorlane"));
}

}  // namespace
}  // namespace quorlane::app
