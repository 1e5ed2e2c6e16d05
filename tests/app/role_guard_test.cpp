/*
 * RunGuarded must pass a role's exit status through unchanged. If the role throws, it must instead
 * print one "unexpected failure" line naming the role and return 1. stderrOf captures what reaches
 * descriptor 2 so that line can be compared exactly; exceptions not derived from std::exception
 * show as "unknown exception".
 */
#include "app/role_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::app {
namespace {

// Runs fn with standard error going to a file; returns what was written.
template <typename Fn>
std::string stderrOf(Fn fn) {
  testing::TempDir dir;
  const std::string path = dir.file("stderr");
  // saved keeps the real standard error so it can be put back after fn. This relies on fn
  // returning, since a throw would leave descriptor 2 redirected.
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  return testing::ReadWholeFile(path);
}

TEST(RoleGuardTest, EscapingFailuresBecomeAMessageAndStatusOne) {
  struct Case {
    std::string name;
    std::function<int()> run;
    int want_status;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"sync", [] { return 0; }, 0, ""},
      {"viewers", [] { return 3; }, 3, ""},
      {"mcp", []() -> int { throw std::runtime_error("stoi"); }, 1,
       "Error: quorlane mcp: unexpected failure: stoi\n"},
      {"orchestrator", []() -> int { throw 42; }, 1,
       "Error: quorlane orchestrator: unexpected failure: unknown exception\n"},
  };
  for (const auto& c : cases) {
    int status = -1;
    // RunGuarded is called inside the capture so its error line lands in the file.
    const std::string err = stderrOf([&] { status = RunGuarded(c.name, c.run); });
    EXPECT_EQ(status, c.want_status) << c.name;
    EXPECT_EQ(err, c.want_err) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::app
