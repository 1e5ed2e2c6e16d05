// Which shell commands the guard refuses.
#include <gtest/gtest.h>

#include "hooks/guard.hpp"

namespace quorlane::hooks {
namespace {

// The expected verdict text must match the guard's description exactly, so any change to the
// guard's wording has to be made here too.
constexpr const char* kKillall = "killall";
constexpr const char* kPkill = "pkill (by name or -f pattern)";
constexpr const char* kGroup = "kill on a process group / all processes (-1 / -- -<pgid>)";

TEST(GuardTest, BroadKillsAreRefusedPerSegment) {
  struct Case {
    const char* command;
    const char* want;  // "" when allowed
  };
  // Each command is split into segments on ;, &&, ||, &, | and newline, and the first segment that
  // is refused sets the verdict. A full path such as /usr/bin/killall, a quoted 'killall', a
  // longer word such as mykillall, a bare pid, and pkill by pidfile (-F, --pidfile= or --pidfile
  // with a space) are all allowed.
  const Case cases[] = {
      {"killall node", kKillall},
      {"cd app && pkill -f vite", kPkill},
      {"pkill node", kPkill},
      {"pkill -F /tmp/app.pid", ""},
      {"pkill --pidfile=/tmp/app.pid", ""},
      {"pkill --pidfile /tmp/app.pid", ""},
      {"kill -9 -1", kGroup},
      {"kill -- -4242", kGroup},
      {"kill\t--\t-4242", kGroup},
      {"kill 4242", ""},
      {"kill -9 4242", ""},
      {"kill -15 12", ""},
      {"sleep 5; killall x", kKillall},
      {"true || killall x", kKillall},
      {"make & pkill make", kPkill},
      {"ps aux | pkill -f x", kPkill},
      {"echo ok\nkillall x", kKillall},
      {"/usr/bin/killall x", ""},
      {"echo killall", kKillall},  // a word after white space counts, as documented
      {"echo 'killall'", ""},
      {"mykillall x", ""},
      {"killall", kKillall},
      {"pkill", kPkill},
      {"kill -1", kGroup},
      {"echo -1; kill 12", ""},          // the group target must be in the kill's own segment
      {"killall x; pkill y", kKillall},  // the first segment decides
      {"pkill -F p; killall x", kKillall},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    KillVerdict verdict = dangerousProcessKill(c.command);
    // An empty expected string stands for "allowed", so dangerous must be true exactly when want
    // is non-empty.
    EXPECT_EQ(verdict.dangerous, c.want[0] != '\0');
    EXPECT_EQ(verdict.description, c.want);
  }
}

TEST(GuardTest, ReasonNamesTheKindAndTheWayOut) {
  std::string reason = guardReason(kKillall);
  // rfind with position 0 checks that the reason starts with this text.
  EXPECT_EQ(reason.rfind("Blocked: `killall` is a broad process kill", 0), 0u);
  EXPECT_NE(reason.find("process name \u2014 both ALSO"), std::string::npos);
  EXPECT_NE(reason.find("  \u2022 Or kill by recorded pidfile:  pkill -F /tmp/mycmd.pid\n"),
            std::string::npos);
  EXPECT_NE(reason.find("kill \"$(cat /tmp/mycmd.pid)\""), std::string::npos);
  // The last 13 characters are exactly "or `kill -1`.", so the reason must end with that sentence.
  EXPECT_EQ(reason.substr(reason.size() - 13), "or `kill -1`.");
}

}  // namespace
}  // namespace quorlane::hooks
