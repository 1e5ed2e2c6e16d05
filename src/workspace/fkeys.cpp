/*
 * Builds the tmux key bindings for the function keys and installs them on the server, splits the
 * two-line bar pane, and picks the window that the select-workspace subcommand returns to. Each
 * binding's command is put together from small quoting helpers: paths are shell-quoted, run-shell
 * text has "#" doubled for tmux's format expansion and is wrapped in tmux quotes, and the toggle
 * commands nest such a run-shell inside an if-shell branch, which quotes it once more. BindFKeys
 * resolves the executable and the control socket, takes the list from fkeyBindings and binds each
 * entry. pickWorkspaceWindow parses a listing without calling tmux, and SelectWorkspaceWindow
 * feeds it.
 */
#include "workspace/fkeys.hpp"

#include "control/control_server.hpp"
#include "core/debug.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::workspace {
namespace {

// A tmux double-quoted string: backslash, double quote and "$" (environment expansion) are
// escaped.
std::string tmuxDoubleQuoted(const std::string& text) {
  // Example: a$b"c becomes "a\$b\"c", and tmux's parser turns it back into a$b"c.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The argument of run-shell, which tmux expands as a format before the shell sees it: "#"
// is doubled, and the text is single-quoted for tmux's parser (double-quoted when it holds
// a single quote itself).
std::string runShell(const std::string& shellCommand) {
  // tmux expands "##" back to "#", so "a#b" reaches the shell as "a#b" rather than being read as
  // the start of a format.
  std::string text;
  for (char c : shellCommand) {
    text += c;
    if (c == '#') text += '#';
  }
  // Single quotes need no escapes when the text holds none; otherwise the double-quoted form
  // escapes backslash, double quote and "$".
  if (text.find('\'') == std::string::npos) return "run-shell '" + text + "'";
  return "run-shell " + tmuxDoubleQuoted(text);
}

std::string selectWorkspaceCommand(const std::string& exe) {
  return runShell(ShellQuoteIfNeeded(exe) + " select-workspace >/dev/null 2>&1");
}

std::string toggleCommand(const std::string& window, const std::string& exe) {
  // The -F condition compares the current window's name with window: on that window the key runs
  // select-workspace, and on any other window it selects that window. The first branch is itself a
  // run-shell command, so it is double-quoted again as an if-shell argument.
  return "if-shell -F \"#{==:#{window_name}," + window + "}\" " +
         tmuxDoubleQuoted(selectWorkspaceCommand(exe)) + " \"select-window -t :" + window + "\"";
}

std::string actionCommand(const std::string& socket, const std::string& key) {
  // The key travels as a query parameter of a POST on the control socket; curl's output and errors
  // are discarded, so a failed post shows nothing.
  return runShell("curl -s --unix-socket " + ShellQuoteIfNeeded(socket) +
                  " -X POST http://localhost/fkey?key=" + key + " >/dev/null 2>&1");
}

std::string cycleCommand(const std::string& exe, const std::string& direction) {
  return runShell(ShellQuoteIfNeeded(exe) + " cycle-agent " + direction + " >/dev/null 2>&1");
}

// Gives "" when no executable is given and the running one's path is unavailable.
std::string resolveExe(const std::string& exe) {
  if (!exe.empty()) return exe;
  auto path = ExecutablePath();
  return path ? *path : std::string();
}

}  // namespace

std::vector<FKeyBinding> fkeyBindings(const std::string& exe, const std::string& socket,
                                      bool vscode) {
  struct Row {
    const char* key;
    const char* digit;
    std::string command;
  };
  // In TERM_PROGRAM=vscode mode each row's digit replaces its key, so F10 takes "0"; the eight
  // rows are also the order in which the bindings are made.
  const Row rows[] = {
      {"F1", "1", toggleCommand("info", exe)},  {"F2", "2", actionCommand(socket, "f2")},
      {"F3", "3", cycleCommand(exe, "prev")},   {"F4", "4", cycleCommand(exe, "next")},
      {"F5", "5", actionCommand(socket, "f5")}, {"F6", "6", actionCommand(socket, "f6")},
      {"F9", "9", toggleCommand("help", exe)},  {"F10", "0", actionCommand(socket, "f10")},
  };
  std::vector<FKeyBinding> bindings;
  for (const auto& row : rows) bindings.push_back({vscode ? row.digit : row.key, row.command});
  return bindings;
}

void BindFKeys(const std::string&, const std::string& exe) {
  const bool vscode = Getenv("TERM_PROGRAM") == "vscode";
  for (const auto& binding : fkeyBindings(resolveExe(exe), control::ControlSocketPath(), vscode)) {
    // Prefix-table bindings fire only after the tmux prefix; -n puts the key in the root table,
    // where it fires directly.
    if (vscode) {
      (void)Tmux({"bind-key", "-T", "prefix", binding.key, binding.command});
    } else {
      (void)Tmux({"bind-key", "-n", binding.key, binding.command});
    }
  }
}

std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName,
                         const std::string& sessionID, const std::string& exe) {
  const std::string target = sessionName + ":" + windowName;
  std::string program = exe;
  // Unlike resolveExe, a missing executable path here ends the spawn with "", since the bar would
  // have no program to run.
  if (program.empty()) {
    auto path = ExecutablePath();
    if (!path) {
      core::Debugf("[fkeybar] failed to get executable path: {}", path.error().message);
      return {};
    }
    program = *path;
  }
  std::string command =
      ShellQuoteIfNeeded(program) + " fkeybar --session-id " + ShellQuoteIfNeeded(sessionID);
  // The orchestrator's TERM_PROGRAM is put on the bar's command line; an empty or unset value adds
  // nothing.
  if (const std::string term = Getenv("TERM_PROGRAM"); !term.empty()) {
    command = "TERM_PROGRAM=" + ShellQuoteIfNeeded(term) + " " + command;
  }
  // -v splits below the window's pane, and -l 2 makes the new pane two lines tall.
  auto split = Tmux({"split-window", "-v", "-l", "2", "-t", target, "sh", "-c", command});
  if (!split || !split->ok()) {
    core::Debugf("[fkeybar] failed to split window {}: {}", windowName,
                 split ? "exit status " + std::to_string(split->exit_code) : split.error().message);
    return {};
  }
  std::string paneID;
  // split-window leaves the new pane active, so the window's active pane id printed here is the
  // bar's.
  if (auto shown = TmuxOutput({"display-message", "-t", target, "-p", "#{pane_id}"}); shown) {
    paneID = *shown;
  }
  if (paneID.empty()) core::Debugf("[fkeybar] failed to get fkeybar pane ID");
  (void)Tmux({"select-pane", "-t", target + ".0"});
  return paneID;
}

std::optional<std::string> pickWorkspaceWindow(const std::string& listing) {
  std::optional<std::string> best;
  std::string bestActivity;
  for (const auto& line : Split(Trim(listing), '\n')) {
    // activity, index, and the name, which may hold blanks.
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    // Example: "120 3 my work" gives activity "120", index "3" and name "my work".
    const std::string activity = line.substr(0, first);
    const std::string index = line.substr(first + 1, second - first - 1);
    const std::string name = line.substr(second + 1);
    if (name == "info" || name == "help") continue;
    // Compared as text, byte by byte; on a tie the earlier window stays.
    if (!best || activity > bestActivity) {
      best = index;
      bestActivity = activity;
    }
  }
  return best;
}

void SelectWorkspaceWindow() {
  auto listing = Tmux({"list-windows", "-F", "#{window_activity} #{window_index} #{window_name}"});
  // A failed listing leaves the current window as it is.
  if (!listing || !listing->ok()) return;
  if (auto index = pickWorkspaceWindow(listing->out)) {
    (void)Tmux({"select-window", "-t", ":" + *index});
  }
}

int RunSelectWorkspace(const std::vector<std::string>&) {
  SelectWorkspaceWindow();
  return 0;
}

}  // namespace quorlane::workspace
