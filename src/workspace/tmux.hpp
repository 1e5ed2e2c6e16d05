#pragma once
// The tmux interface: every call runs the tmux executable with an argument vector through
// the subprocess runner. Names of the sessions the program creates live here too.

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::workspace {

inline constexpr const char* kLobbySession = "quorlane-lobby";

// "quorlane-" + session id.
std::string BroadcastSessionName(const std::string& session_id);
// "quorlane-" + session id + "-ttyd-" + pane id.
std::string TtydSessionName(const std::string& session_id, const std::string& pane_id);

struct TmuxCall {
  std::vector<std::string> args;            // the subcommand and its arguments
  bool use_socket = false;                  // add "-S <socket>" from TMUX (relay tasks)
  bool combine_output = false;
  std::chrono::milliseconds timeout{10000};  // tmux answers at once; a hang is a fault
};

// "-S" and the socket path when TMUX is set and its text before the first "," is non-empty.
std::vector<std::string> SocketArgs();
std::vector<std::string> SocketArgs(const std::string& tmux_env);

// Runs tmux; the error is only for a tmux that could not be started.
Result<RunResult> Tmux(const TmuxCall& call);
Result<RunResult> Tmux(std::vector<std::string> args);

// Succeeds only on exit status 0.
Status TmuxRun(std::vector<std::string> args);

// Trimmed standard output of a successful call.
Result<std::string> TmuxOutput(std::vector<std::string> args, bool use_socket = false);

bool HasSession(const std::string& name);

// The arguments of a tmux call that creates window (session:name), with a second command
// chained on: the window stays, dead, with its last screen when its program exits.
// remain-on-exit is a window option; set on a session, tmux 3.3 gives it only to the
// session's current window. In the same call the program has no moment to exit before the
// option is set.
std::vector<std::string> KeepAfterExit(std::vector<std::string> args, const std::string& window);

}  // namespace quorlane::workspace
