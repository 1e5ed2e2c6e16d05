/*
 * Forks four children that each append 50 lines of 300 x's to the shared debug log, waits for
 * them, then reads the log back. Every line carrying this run's pid-based marker must match the
 * timestamped shape in full, and exactly 200 must exist.
 */
#include "core/debug.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace quorlane::core {
namespace {

TEST(DebugLogTest, LinesFromManyProcessesStayWhole) {
  // Several processes append at once; every line must come out whole and time-stamped.
  const std::string marker = "debug-test-" + std::to_string(::getpid());
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < 50; ++i) DebugLog("{} p{} line {} {}", marker, p, i, std::string(300, 'x'));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::ifstream in(kDebugLogPath);
  std::string line;
  int mine = 0;
  const std::regex shape("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + marker + " p\\d line \\d+ x{300}$");
  while (std::getline(in, line)) {
    if (line.find(marker) == std::string::npos) continue;
    ++mine;
    EXPECT_TRUE(std::regex_match(line, shape)) << line.substr(0, 80);
  }
  // 4 processes × 50 lines = 200; torn or merged writes would break the regex or change this
  // count.
  EXPECT_EQ(mine, 200);
}

}  // namespace
}  // namespace quorlane::core
