/*
 * Starts the provider binary with posix_spawn, its stdout redirected into a pipe, and takes the
 * first line it prints as the host. The destructor sends SIGTERM and waits for the child, and Get
 * and Post run curl against url() so requests go around the client under test.
 */
#include "support/idp/idp_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "platform/subprocess.hpp"

extern char** environ;

namespace quorlane::testing {

IdpProcess::IdpProcess(const std::string& binary, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end and its copy of the read end is closed, so
  // only the parent reads.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> items{binary};
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return;
  }
  m_pid = pid;
  // The stand-in prints its address once it listens, and nothing more.
  std::string line;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  m_host = line;
}

IdpProcess::~IdpProcess() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

nlohmann::json IdpProcess::Get(const std::string& path) const {
  RunOptions run;
  run.argv = {"curl", "-sS", "--max-time", "10", url() + path};
  auto result = Run(run);
  if (!result || !result->ok()) return nullptr;
  // Parsing with exceptions disabled returns a discarded value instead of throwing when the body
  // is malformed.
  return nlohmann::json::parse(result->out, nullptr, false);
}

bool IdpProcess::Post(const std::string& path, const nlohmann::json& body) const {
  RunOptions run;
  // -f makes curl fail on HTTP status 400 and above, so Post returns false for error replies; Get
  // omits it and parses whatever body comes back.
  run.argv = {"curl", "-sS",  "--max-time",    "10",        "-f",
              "-X",   "POST", "--data-binary", body.dump(), url() + path};
  auto result = Run(run);
  return result && result->ok();
}

}  // namespace quorlane::testing
