/*
 * Runs a test's helper program in a forked child with stdin from /dev/null and stdout and stderr
 * appended to files, then tracks it by pid. Running polls with WNOHANG and caches the exit status
 * once it is collected, so Wait, Stop and the destructor never reap twice. Stop signals, waits for
 * the grace period, then sends SIGKILL and blocks until the child is collected.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorlane::testing {

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // In the child, dup2 makes descriptors 1 and 2 without close-on-exec, so only those copies of
  // the log files survive exec.
  int out = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    throw std::runtime_error("ChildProcess: cannot open log files");
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("ChildProcess: fork failed");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A failed chdir exits with 126 and a failed exec with 127, so Wait can tell the two apart.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.env) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  m_pid = pid;
}

ChildProcess::~ChildProcess() {
  Stop();
}

bool ChildProcess::Running() {
  // Once a status is cached, or when no process was started, this returns false without another
  // waitpid.
  if (m_status || m_pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_status = status;
    return false;
  }
  // A waitpid error (-1) also reads as not running.
  return r == 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  return m_status;
}

std::optional<int> ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
  if (m_pid <= 0) return std::nullopt;
  if (Running()) {
    ::kill(m_pid, signal);
    if (!Wait(grace)) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      if (::waitpid(m_pid, &status, 0) == m_pid) m_status = status;
    }
  }
  return m_status;
}

bool ProcessRunning(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // The state letter follows ") " after the command name, and rfind copes with names that contain
  // ')'. In "42 (a)b) Z ..." the 'Z' means ended. An unreadable stat file gives an empty string
  // and so false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace quorlane::testing
