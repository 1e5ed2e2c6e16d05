// Start-up cost of the short-lived roles, as whole processes: each case is started in turn with
// /bin/true and an empty C++ program (alternating, so a busy moment hits all of them alike),
// and the medians are compared. Hooks start one process per agent event and the agent waits
// for each, so they should start within 2x of /bin/true.
// Usage: startup_bench QUORLANE EMPTY_CPP [pairs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Case {
  std::string name;
  std::vector<std::string> argv;
  std::string stdin_file;  // empty: /dev/null
  std::vector<double> micros;
};

double runOnce(const Case& c, char** env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = c.stdin_file.empty() ? "/dev/null" : c.stdin_file;
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: startup_bench QUORLANE EMPTY_CPP [pairs]\n");
    return 2;
  }
  const std::string quorlane = argv[1];
  const int pairs = argc > 3 ? std::atoi(argv[3]) : 200;

  // A private state directory with no broadcast in it: the hook finds none and says nothing,
  // which is what every hook of an agent that is not being broadcast does.
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("quorlane-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::string input = (home / "prompt.json").string();
  std::ofstream(input) << R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                       << R"("transcript_path":"","cwd":"/","hook_event_name":"UserPromptSubmit",)"
                       << R"("prompt":"hello"})";
  std::vector<std::string> env_values = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                         "QUORLANE_HOME=" + home.string(), "LANG=C.UTF-8",
                                         "LC_ALL=C.UTF-8"};
  std::vector<char*> env;
  for (auto& e : env_values) env.push_back(e.data());
  env.push_back(nullptr);

  std::vector<Case> cases = {
      {"/bin/true", {"/bin/true"}, "", {}},
      {"empty C++ program", {argv[2]}, "", {}},
      {"quorlane mcp (usage)", {quorlane, "mcp"}, "", {}},
      {"quorlane hook prompt", {quorlane, "hook", "prompt"}, input, {}},
  };
  for (auto& c : cases) runOnce(c, env.data());  // warm the page cache
  for (int i = 0; i < pairs; ++i) {
    for (auto& c : cases) c.micros.push_back(runOnce(c, env.data()));
  }
  const double base = median(cases[0].micros);
  const double empty = median(cases[1].micros);
  for (const auto& c : cases) {
    const double m = median(c.micros);
    std::printf("%-22s median %8.0f us  %5.2fx /bin/true  %5.2fx empty C++\n", c.name.c_str(), m,
                m / base, m / empty);
  }
  std::filesystem::remove_all(home);
  return 0;
}
