#pragma once
// Function keys while a broadcast runs: F1/F9 toggle the info and help windows, F3/F4 cycle
// agent windows, F2/F5/F6/F10 post actions to the control socket (prefix + digit inside
// VS Code's terminal). Also the optional two-line f-key bar pane under a window, and the
// `select-workspace` subcommand that brings back the last-used work window.

#include <optional>
#include <string>
#include <vector>

namespace quorlane::workspace {

struct FKeyBinding {
  std::string key;      // tmux key name ("F1") or, in VS Code mode, a digit of the prefix table
  std::string command;  // one tmux command, as bind-key takes it
};

// The bindings in the order they are made, for the executable and control socket given.
// Paths are quoted for the shell and for tmux, so a blank, quote, "$" or "#" in them can
// neither break the binding nor run anything else.
std::vector<FKeyBinding> fkeyBindings(const std::string& exe, const std::string& socket,
                                      bool vscode);

// Binds the keys on the tmux server (key tables belong to the whole server, so the session
// name is not used). VS Code mode when TERM_PROGRAM is exactly "vscode". exe: empty for the
// running executable.
void BindFKeys(const std::string& sessionName, const std::string& exe = {});

// Splits a 2-line bar pane running `fkeybar` under the window's pane and gives the focus back
// to Claude's pane. Returns the bar's tmux pane id, or "" on failure.
std::string SpawnFKeyBar(const std::string& sessionName, const std::string& windowName,
                         const std::string& sessionID, const std::string& exe = {});

// From `list-windows -F "#{window_activity} #{window_index} #{window_name}"` output: the
// index of the most recently active window that is not "info" or "help".
std::optional<std::string> pickWorkspaceWindow(const std::string& listing);

// Selects the last-used work window of the current session; silent in every case.
void SelectWorkspaceWindow();

// The `select-workspace` subcommand; always exits 0.
int RunSelectWorkspace(const std::vector<std::string>& args);

}  // namespace quorlane::workspace
