/*
 * Implements the three one-shot commands. stop-broadcast sends the parsed --message and
 * --conclusion as a JSON body to the control socket and prints the reply. viewers prints the
 * viewer count from the panes client. cycle-agent lists the current tmux session's windows, picks
 * the neighbouring agent window and selects it. The two parsing functions do no I/O; the Run*
 * functions do it and return the process exit status.
 */
#include "app/control_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "control/control_client.hpp"
#include "control/control_server.hpp"
#include "core/debug.hpp"
#include "panes/client.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::app {
namespace {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// These are the windows that are not agents, so CycleAgentTarget steps over them.
bool isSideWindow(std::string_view name) {
  return name == "info" || name == "help" || name == "control";
}

}  // namespace

StopBroadcastOptions ParseStopBroadcastArgs(const std::vector<std::string>& args) {
  StopBroadcastOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Each argument is tried against both names, and break stops at the first match; for example
    // {"--message", "hi", "--conclusion=done"} yields message "hi" and conclusion "done".
    for (auto [name, target] : {std::pair{std::string_view("--message"), &options.message},
                                std::pair{std::string_view("--conclusion"), &options.conclusion}}) {
      if (arg == name && i + 1 < args.size()) {
        *target = args[++i];
        break;
      }
      // The '=' check keeps "--messages=x" from being read as "--message".
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        *target = arg.substr(name.size() + 1);
        break;
      }
    }
  }
  return options;
}

std::optional<int> CycleAgentTarget(std::string_view listing, bool next) {
  struct Window {
    int index;
    bool active;
  };
  std::vector<Window> agents;
  const std::string text = Trim(listing);
  size_t start = 0;
  // The `<=` reads the last line, which has no trailing newline after Trim; an empty listing gives
  // a single empty line, which has no space and is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    // index, name, and the rest (the active flag)
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view index = line.substr(0, first);
    const std::string_view name = line.substr(first + 1, second - first - 1);
    const std::string_view rest = line.substr(second + 1);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), value);
    // The whole index field must be digits, so a field like "3a" drops the line.
    if (ec != std::errc() || ptr != index.data() + index.size()) continue;
    if (isSideWindow(name)) continue;
    // Only a flag of exactly "1" marks the active window.
    agents.push_back({value, rest == "1"});
  }
  if (agents.empty()) return std::nullopt;
  const int n = static_cast<int>(agents.size());
  // With a side window active, "next" counts from before the first agent and "prev" from
  // after the last.
  int current = next ? -1 : n;
  for (int i = 0; i < n; ++i) {
    if (agents[static_cast<size_t>(i)].active) current = i;
  }
  // With agents at windows 1, 2 and 4 and window 2 active (current 1), next gives 4 and prev gives
  // 1; with none active, next gives 1 and prev gives 4.
  const int target = next ? (current + 1) % n : (current - 1 + n) % n;
  return agents[static_cast<size_t>(target)].index;
}

int RunStopBroadcast(const std::vector<std::string>& args) {
  const StopBroadcastOptions options = ParseStopBroadcastArgs(args);
  const std::string socket = control::ControlSocketPath();
  struct stat st {};
  // Checking for the socket first gives a plain "is it running" message instead of a connection
  // error.
  if (::stat(socket.c_str(), &st) != 0) {
    core::WriteStderrLine("error: quorlane control socket not found at " + socket);
    core::WriteStderrLine("Is quorlane running?");
    return 1;
  }
  Json body = Json::object();
  body["conclusion"] = options.conclusion;
  body["message"] = options.message;
  auto reply =
      control::ControlHTTPRequestWithBody(socket, "POST", "/stop-broadcast", DumpJson(body));
  if (!reply) {
    core::WriteStderrLine("error: failed to send stop-broadcast: " + reply.error().message);
    return 1;
  }
  writeStdout(*reply + "\n");
  return 0;
}

int RunViewers(const std::vector<std::string>&) {
  auto status = panes::NewClient().GetStatus();
  // A failed status read prints "0", the same as no viewers.
  writeStdout(status ? std::to_string(status->Viewers) : "0");
  return 0;
}

int RunCycleAgent(const std::vector<std::string>& args) {
  if (args.empty()) {
    core::WriteStderrLine("usage: quorlane cycle-agent next|prev");
    return 1;
  }
  if (args[0] != "next" && args[0] != "prev") {
    core::WriteStderrLine("direction must be next or prev");
    return 1;
  }
  // No target: tmux lists the windows of the calling client's session.
  auto listing = workspace::TmuxOutput(
      {"list-windows", "-F", "#{window_index} #{window_name} #{window_active}"});
  // If tmux cannot list the windows, the command exits 0 and selects nothing.
  if (!listing) return 0;
  const auto target = CycleAgentTarget(*listing, args[0] == "next");
  if (target) (void)workspace::Tmux({"select-window", "-t", std::to_string(*target)});
  return 0;
}

}  // namespace quorlane::app
