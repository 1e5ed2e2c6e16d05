#pragma once
// A background process started by a test, with standard output and error going to files.
// It is stopped by its pid (SIGTERM, then SIGKILL after a grace period) when the object goes.

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing {

struct ChildOptions {
  std::vector<std::string> argv;                // argv[0] is a path or looked up on PATH
  std::optional<std::vector<std::string>> env;  // NAME=value entries; none keeps ours
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  std::string cwd;  // empty keeps ours
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);  // throws std::runtime_error
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool Running();
  // Sends the signal and waits up to grace for the exit, then kills. Returns the waitpid
  // status, or none when the process had already been collected.
  std::optional<int> Stop(int signal = 15,
                          std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the process to end by itself; none on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// Whether pid names a process that has not ended (a zombie waiting for its parent counts as
// ended).
bool ProcessRunning(pid_t pid);

// The whole content of a file, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Polls check every 20 ms until it holds or the time is up.
template <typename Check>
bool WaitUntil(Check check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec ts {
      0, 20 * 1000 * 1000
    };
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace quorlane::testing
