#pragma once
// The one way to run an outside program: an argument vector (no shell unless running a shell
// is the point), a chosen environment and directory, captured output, a time limit and a
// forced kill of the child's whole process group.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/error.hpp"

namespace quorlane {

struct RunOptions {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH
  std::optional<std::vector<std::string>> env;   // NAME=value entries; none keeps ours
  std::string cwd;                               // empty keeps ours
  std::optional<std::string> stdin_data;         // none: the child reads /dev/null
  std::chrono::milliseconds timeout{0};          // 0: no limit
  bool combine_output = false;                   // stderr goes into out as well
  bool inherit_stdio = false;                    // the child uses our terminal (tmux attach)
};

struct RunResult {
  int exit_code = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;           // the signal that ended it, if any
  bool timed_out = false;   // the time limit ran out and the child was killed
  std::string out;          // standard output (and error when combined)
  std::string err;          // standard error when not combined
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs to completion. The error is only for a child that could not be started
// ("exec: \"tmux\": executable file not found in $PATH"); a non-zero exit is a RunResult.
Result<RunResult> Run(const RunOptions& options);

// Runs and succeeds only on exit status 0; the error carries the status and the output's
// last line, e.g. "exit status 1: can't find session: x".
Result<RunResult> RunChecked(const RunOptions& options);

// Why a run failed, in the words of RunChecked; for a child that did not start, its error.
std::string FailureText(const RunResult& result);
std::string FailureText(const Result<RunResult>& result);

// A process named by its pid and its start time (clock ticks after boot, /proc/PID/stat),
// so a signal sent much later cannot reach another process that was given the same pid.
struct DetachedProcess {
  int pid = 0;
  uint64_t startTime = 0;
};

// Starts a program that runs on by itself (a server such as ttyd) without waiting. It is
// started through an intermediate process, so it is never left as a zombie of ours; it
// leads a process group of its own and its standard streams go to /dev/null. Only argv,
// env and cwd are used.
Result<DetachedProcess> StartDetached(const RunOptions& options);

// The start time of the process, 0 when there is none with that pid.
uint64_t ProcessStartTime(int pid);

// Sends the signal only when pid still names the process that started at start_time (a
// start time of 0 is never matched). True when the signal was sent.
bool SignalProcess(int pid, uint64_t start_time, int signal);

// Finds an executable on PATH (or checks a path with a slash); empty when not found.
std::string LookPath(const std::string& name);

}  // namespace quorlane
