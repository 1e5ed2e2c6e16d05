/*
 * Builds tmux argument vectors and runs them through Run or RunChecked, with helpers that reduce
 * the outcome to a status, trimmed output or a yes/no. Only the TmuxCall path, and TmuxOutput
 * through it, can add the socket taken from TMUX; TmuxRun always talks to the default server with
 * a fixed 10-second limit.
 */
#include "workspace/tmux.hpp"

#include "platform/format.hpp"

namespace quorlane::workspace {

std::string BroadcastSessionName(const std::string& session_id) { return "quorlane-" + session_id; }

std::string TtydSessionName(const std::string& session_id, const std::string& pane_id) {
  return "quorlane-" + session_id + "-ttyd-" + pane_id;
}

std::vector<std::string> SocketArgs(const std::string& tmux_env) {
  // TMUX holds the socket path before the first comma, e.g. "/tmp/tmux-1000/default,123,0" gives
  // "/tmp/tmux-1000/default"; with no comma, find returns npos and the whole value is kept.
  const std::string socket = tmux_env.substr(0, tmux_env.find(','));
  if (socket.empty()) return {};
  return {"-S", socket};
}

std::vector<std::string> SocketArgs() { return SocketArgs(Getenv("TMUX")); }

Result<RunResult> Tmux(const TmuxCall& call) {
  RunOptions options;
  options.argv = {"tmux"};
  if (call.use_socket) {
    for (auto& a : SocketArgs()) options.argv.push_back(std::move(a));
  }
  options.argv.insert(options.argv.end(), call.args.begin(), call.args.end());
  options.combine_output = call.combine_output;
  options.timeout = call.timeout;
  return Run(options);
}

// Takes the TmuxCall defaults: no socket, separate output, a 10-second limit.
Result<RunResult> Tmux(std::vector<std::string> args) {
  TmuxCall call;
  call.args = std::move(args);
  return Tmux(call);
}

Status TmuxRun(std::vector<std::string> args) {
  RunOptions options;
  options.argv = {"tmux"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = std::chrono::seconds(10);
  auto result = RunChecked(options);
  if (!result) return tl::unexpected(result.error());
  return Ok();
}

Result<std::string> TmuxOutput(std::vector<std::string> args, bool use_socket) {
  TmuxCall call;
  call.args = std::move(args);
  call.use_socket = use_socket;
  auto result = Tmux(call);
  if (!result) return tl::unexpected(result.error());
  // A tmux that started but exited non-zero also becomes an error here, built from the run's
  // FailureText.
  if (!result->ok()) return Fail(FailureText(*result));
  return Trim(result->out);
}

bool HasSession(const std::string& name) {
  auto result = Tmux({"has-session", "-t", name});
  // False both when the session is missing and when tmux could not be started at all.
  return result && result->ok();
}

std::vector<std::string> KeepAfterExit(std::vector<std::string> args, const std::string& window) {
  // The ";" word makes tmux run set-option in the same invocation, right after the command that
  // creates the window.
  args.insert(args.end(), {";", "set-option", "-w", "-t", window, "remain-on-exit", "on"});
  return args;
}

}  // namespace quorlane::workspace
