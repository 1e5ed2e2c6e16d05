/*
 * Runs outside programs with fork and execve, with no shell in between. Run resolves argv[0] on
 * the child's PATH and forks; the child wires pipes to its standard streams before exec, and a
 * close-on-exec pipe tells the parent whether exec failed. The parent then polls the output pipes,
 * feeds stdin and enforces the time limit. StartDetached goes through an intermediate process so
 * the program is adopted away from us, and returns its pid with the start time read from /proc.
 * SignalProcess later uses both with a pidfd, so the signal reaches only that same process.
 */
#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/format.hpp"

namespace quorlane {
namespace {

using Clock = std::chrono::steady_clock;

// With an explicit environment the child's PATH comes only from its PATH= entry; a list without
// one gives an empty string rather than our own PATH.
std::string pathFrom(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    for (const auto& entry : *env) {
      if (StartsWith(entry, "PATH=")) return entry.substr(5);
    }
    return {};
  }
  return Getenv("PATH");
}

// Only a regular file we may execute counts; a directory with its execute bit set is refused by
// the S_ISREG test.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name with a slash is checked as given and not searched; an empty PATH element means the
// current directory, so "a::b" tries a, then ".", then b.
std::string lookPathIn(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : std::string();
  for (const auto& dir : Split(path_var, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(candidate)) return candidate;
  }
  return {};
}

// Owns the strings of an argv or envp and keeps a null-terminated char* array over them for
// execve; the pointers stay valid only while storage is left unchanged, and both objects are built
// before fork so the child never has to allocate.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit CStrings(std::vector<std::string> items) : storage(std::move(items)) {
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};


// The program to execute, looked up on the PATH the child will have.
Result<std::string> findProgram(const RunOptions& options) {
  // An empty argv has no program to look up, so it fails before anything is forked.
  if (options.argv.empty()) return Fail("exec: no command");
  std::string program = lookPathIn(options.argv[0], pathFrom(options.env));
  if (program.empty()) {
    return Fail("exec: " + Quote(options.argv[0]) + ": executable file not found in $PATH");
  }
  return program;
}

// In a forked child, before exec (async-signal-safe calls only). Descriptors of ours
// (listening sockets, relays) must not leak into long-lived children such as the tmux server
// or ttyd, so all are marked close-on-exec; the signal mask and SIGPIPE go back to defaults.
void prepareChildForExec() {
  // CLOSE_RANGE_CLOEXEC marks every descriptor from 3 upward in one call; when that call fails,
  // the loop marks only descriptors below 1024.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 1024; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // A blocked signal mask and an ignored SIGPIPE both survive execve, so the program would
  // otherwise start with our choices in force.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace

// Searches our own PATH, not one given for a child.
std::string LookPath(const std::string& name) { return lookPathIn(name, Getenv("PATH")); }

// The program, argv and envp are all prepared before fork, since the child may make only
// async-signal-safe calls and so may not allocate.
Result<RunResult> Run(const RunOptions& options) {
  auto found = findProgram(options);
  if (!found) return tl::unexpected(found.error());
  const std::string program = *found;
  CStrings argv(options.argv);
  CStrings envp(options.env ? *options.env : CurrentEnvironment());

  // -1 marks a descriptor not opened or already closed, so closeAll may run at any point and
  // closes each remaining one exactly once.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  const bool capture = !options.inherit_stdio;
  auto closeAll = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // The pipes are close-on-exec, so only the dup2 copies on 0, 1 and 2 reach the program; the
  // stdin pipe exists only when stdin_data is set.
  if (capture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
        (options.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
      closeAll();
      return Fail(std::string("pipe: ") + std::strerror(errno));
    }
  }
  // The child reports a failed exec through this pipe.
  int exec_pipe[2];
  // Because this pipe is close-on-exec, a successful execve closes the write end and the parent's
  // read sees end-of-file; a failed one writes errno first.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    closeAll();
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    closeAll();
    ::close(exec_pipe[0]);
    ::close(exec_pipe[1]);
    return Fail(std::string("fork: ") + std::strerror(errno));
  }
  // In capture mode the child leads its own process group, so a timeout can also kill its
  // descendants with kill(-pid); with inherited stdio it stays in ours.
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (capture) {
      ::setpgid(0, 0);
      // Without stdin_data the child reads /dev/null rather than our stdin.
      int in_fd = options.stdin_data ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
      ::dup2(in_fd, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(options.combine_output ? out_pipe[1] : err_pipe[1], 2);
    }
    prepareChildForExec();
    // A failed chdir is reported through the same pipe as a failed exec, as its errno followed by
    // exit status 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv.pointers.data(), envp.pointers.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }

  ::close(exec_pipe[1]);
  // The parent's write end is closed just above; otherwise this read could never see end-of-file
  // and would block forever after a successful exec.
  int child_errno = 0;
  // Only a full errno counts as failure; read returns 0 when exec succeeded, or when the child
  // died before writing.
  const bool exec_failed = ::read(exec_pipe[0], &child_errno, sizeof child_errno) == sizeof child_errno;
  ::close(exec_pipe[0]);
  // The failed child has already called _exit, so it is reaped here and leaves no zombie.
  if (exec_failed) {
    ::waitpid(pid, nullptr, 0);
    closeAll();
    // With cwd set, ENOENT is reported in chdir's words as a missing directory.
    if (!options.cwd.empty() && child_errno == ENOENT) {
      return Fail("chdir " + options.cwd + ": no such file or directory");
    }
    return Fail("fork/exec " + program + ": " + std::strerror(child_errno));
  }

  RunResult result;
  // A timeout of zero or less means no limit, expressed as the latest time point so the deadline
  // checks never fire.
  const auto deadline =
      options.timeout.count() > 0 ? Clock::now() + options.timeout : Clock::time_point::max();
  int status = 0;
  bool exited = false;

  // The parent closes its copies of the child's write ends; otherwise its own reads would never
  // reach end-of-file.
  if (capture) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_pipe[1] = err_pipe[1] = -1;
    // The stdin write end is made non-blocking so a full pipe cannot stall the loop while output
    // waits to be read.
    if (options.stdin_data) {
      ::close(in_pipe[0]);
      in_pipe[0] = -1;
      ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    std::string_view to_write = options.stdin_data ? std::string_view(*options.stdin_data) : "";
    // An empty stdin_data closes the pipe at once, so the child sees end-of-file on its first
    // read.
    if (options.stdin_data && to_write.empty()) {
      ::close(in_pipe[1]);
      in_pipe[1] = -1;
    }
    bool out_open = true, err_open = true;
    Clock::time_point exited_at{};
    char buffer[65536];
    // Each pass reaps the child without blocking, checks the exit conditions and the deadline,
    // then polls the open pipes for up to 20 ms and moves at most one buffer each way.
    while (true) {
      if (!exited) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          exited = true;
          exited_at = Clock::now();
        }
      }
      // The normal end: both outputs have reached end-of-file and the child has been reaped.
      if (!out_open && !err_open && exited) break;
      // A grandchild may keep the pipes open after the child is gone; stop reading soon after.
      if (exited && Clock::now() - exited_at > std::chrono::milliseconds(200)) break;
      // SIGKILL goes to the child's process group and to the child itself, then the blocking
      // waitpid reaps it; output still in the pipes is left unread.
      if (!exited && Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        exited = true;
        result.timed_out = true;
        break;
      }
      // An index of -1 marks a pipe left out of this poll, so drain and the write step skip it.
      pollfd fds[3];
      int n = 0;
      int out_idx = -1, err_idx = -1, in_idx = -1;
      if (out_open) {
        out_idx = n;
        fds[n++] = {out_pipe[0], POLLIN, 0};
      }
      if (err_open) {
        err_idx = n;
        fds[n++] = {err_pipe[0], POLLIN, 0};
      }
      if (in_pipe[1] >= 0) {
        in_idx = n;
        fds[n++] = {in_pipe[1], POLLOUT, 0};
      }
      ::poll(fds, n, 20);
      // POLLHUP counts as readable so a closed pipe is read to its last bytes and then to
      // end-of-file (read returns 0), which marks it closed; EINTR and EAGAIN leave it open for
      // the next pass.
      auto drain = [&](int idx, int fd, bool& open, std::string& into) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
          into.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          open = false;
        }
      };
      drain(out_idx, out_pipe[0], out_open, result.out);
      // With combine_output the child's stderr is the stdout pipe, so err_pipe reaches end-of-file
      // at once and nothing arrives in result.err.
      drain(err_idx, err_pipe[0], err_open, options.combine_output ? result.out : result.err);
      if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t put = ::write(in_pipe[1], to_write.data(), to_write.size());
        if (put > 0) to_write.remove_prefix(static_cast<size_t>(put));
        // A write error other than EAGAIN or EINTR drops the rest of the input; once nothing is
        // left the write end is closed, so the child sees end-of-file.
        if (put < 0 && errno != EAGAIN && errno != EINTR) to_write = {};
        if (to_write.empty()) {
          ::close(in_pipe[1]);
          in_pipe[1] = -1;
        }
      }
    }
    closeAll();
  } else {
    // With inherited stdio there are no pipes: without a limit waitpid blocks, with one it polls
    // every 20 ms, and only the child itself is killed, since it shares our process group.
    while (!exited) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.timed_out = true;
        break;
      }
      const pid_t w = ::waitpid(pid, &status, options.timeout.count() > 0 ? WNOHANG : 0);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        break;
      } else if (options.timeout.count() > 0) {
        ::usleep(20000);
      }
    }
    closeAll();
  }

  // A signal death reports exit_code -1 and the signal number, e.g. a timeout's SIGKILL gives
  // signal 9 with timed_out set.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The cause is chosen in the order timeout, signal, exit status, then the last line of the trimmed
// stderr is appended, or of stdout when stderr is empty; e.g. err "usage\nerror: no session\n"
// with status 1 yields "exit status 1: error: no session".
std::string FailureText(const RunResult& result) {
  std::string detail;
  if (result.timed_out) {
    detail = "signal: killed (time limit)";
  } else if (result.signal != 0) {
    detail = std::string("signal: ") + ::strsignal(result.signal);
  } else {
    detail = "exit status " + std::to_string(result.exit_code);
  }
  const std::string text = Trim(result.err.empty() ? result.out : result.err);
  if (!text.empty()) {
    const auto last = text.rfind('\n');
    detail += ": " + (last == std::string::npos ? text : text.substr(last + 1));
  }
  return detail;
}

// A start failure has no RunResult, so its own message is the text.
std::string FailureText(const Result<RunResult>& result) {
  return result ? FailureText(*result) : result.error().message;
}

// A start failure passes through unchanged; a run that fails ok() becomes an error, and its
// RunResult is dropped.
Result<RunResult> RunChecked(const RunOptions& options) {
  auto result = Run(options);
  if (!result) return result;
  if (result->ok()) return result;
  return Fail(FailureText(*result));
}

// As in Run, everything execve needs is built before the first fork.
Result<DetachedProcess> StartDetached(const RunOptions& options) {
  auto found = findProgram(options);
  if (!found) return tl::unexpected(found.error());
  const std::string program = *found;
  CStrings argv(options.argv);
  CStrings envp(options.env ? *options.env : CurrentEnvironment());
  // exec_pipe carries the errno of a failed exec, pid_pipe the grandchild's pid; closing
  // go_pipe lets the intermediate process leave. Until then the grandchild is its child, so
  // its pid cannot pass to another process while we read its start time.
  int exec_pipe[2] = {-1, -1}, pid_pipe[2] = {-1, -1}, go_pipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {exec_pipe[0], exec_pipe[1], pid_pipe[0], pid_pipe[1], go_pipe[0], go_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // All three pipes are close-on-exec, so the started program holds none of them after exec.
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0 || ::pipe2(pid_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(go_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return Fail(std::string("pipe: ") + std::strerror(e));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int e = errno;
    closeAll();
    return Fail(std::string("fork: ") + std::strerror(e));
  }
  if (middle == 0) {
    // Intermediate child: start the program, wait for the go, and leave, so init adopts it.
    ::close(go_pipe[1]);
    // If this fork fails, pid is -1; it is still written to pid_pipe, the parent rejects it as not
    // positive, and this process exits with 1.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The program leads its own process group and has /dev/null on all three streams, so it
      // holds no terminal or pipe of ours.
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      prepareChildForExec();
      // A failed chdir skips execve and reports chdir's errno through exec_pipe, in the same way a
      // failed exec reports its own.
      if (options.cwd.empty() || ::chdir(options.cwd.c_str()) == 0) {
        ::execve(program.c_str(), argv.pointers.data(), envp.pointers.data());
      }
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &pid, sizeof pid);
    char byte;
    // The read returns 0 once the parent closes go_pipe's write end; EINTR only retries.
    while (::read(go_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(pid < 0 ? 1 : 0);
  }
  ::close(exec_pipe[1]);
  ::close(pid_pipe[1]);
  ::close(go_pipe[0]);
  pid_t pid = -1;
  // A short read means the intermediate process died before writing; a pid of -1 means its fork
  // failed.
  const bool got_pid = ::read(pid_pipe[0], &pid, sizeof pid) == sizeof pid && pid > 0;
  ::close(pid_pipe[0]);
  const uint64_t start_time = got_pid ? ProcessStartTime(pid) : 0;
  ::close(go_pipe[1]);
  ::waitpid(middle, nullptr, 0);
  int child_errno = 0;
  // This read returns only when every write end is closed: the intermediate process has exited by
  // now, and the program's copy closes on a successful exec or after it writes errno, so this
  // waits for the exec outcome.
  const bool exec_failed =
      got_pid && ::read(exec_pipe[0], &child_errno, sizeof child_errno) == sizeof child_errno;
  ::close(exec_pipe[0]);
  if (!got_pid) return Fail("fork: could not start " + program);
  if (exec_failed) return Fail("fork/exec " + program + ": " + std::strerror(child_errno));
  return DetachedProcess{static_cast<int>(pid), start_time};
}

// Reads at most 1023 bytes of /proc/PID/stat and counts fields after the last ")"; any failure
// gives 0.
uint64_t ProcessStartTime(int pid) {
  if (pid <= 0) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  // The command name in parentheses may hold blanks and ")"; the fields after the last ")"
  // start with the state (field 3). The start time is field 22.
  const char* at = std::strrchr(buffer, ')');
  if (at == nullptr) return 0;
  // at now points at the blank before field 3; each pass skips blanks and then one field, so after
  // 19 passes (fields 3 to 21) it stands just before field 22.
  ++at;
  for (int field = 3; field < 22; ++field) {
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
  }
  // strtoull skips the leading blank; a missing or non-numeric field gives 0, the same as no
  // process.
  return std::strtoull(at, nullptr, 10);
}

bool SignalProcess(int pid, uint64_t start_time, int signal) {
  // A start time of 0 is refused, since ProcessStartTime also returns 0 on failure and two zeros
  // must not count as a match.
  if (pid <= 0 || start_time == 0) return false;
  // The pidfd holds on to whichever process has the pid now; when that one started at
  // start_time it is ours, and the signal goes to it or to nobody, never to a newcomer.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  // Checking after the open matters: a check made before it could pass for our process, and the
  // pidfd could then catch a newcomer that took the pid.
  if (ProcessStartTime(pid) == start_time) {
    // If our process has exited since the open, the pidfd still names it, so the send fails
    // instead of reaching another process.
    sent = ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  }
  ::close(fd);
  return sent;
}

}  // namespace quorlane
