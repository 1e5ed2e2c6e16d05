#pragma once
// The fkeybar role: runs the info pane, the help screen or the F-key bar in the terminal of
// the tmux pane it was started in.

#include <string>
#include <vector>

namespace quorlane::panes {

enum class PaneKind { kBar, kInfo, kHelp };

struct FKeyBarOptions {
  PaneKind kind = PaneKind::kBar;
  std::string sessionID;
  bool operator==(const FKeyBarOptions&) const = default;
};

// --info or --menu: the info pane; --help-screen: the help screen (it wins over --info);
// --session-id <id>: the initial session id (a trailing one without a value is ignored);
// anything else is ignored. Without a pane word, the F-key bar.
FKeyBarOptions ParseFKeyBarArgs(const std::vector<std::string>& args);

// Runs the chosen pane until it quits; the process's exit status. A runtime error prints
// "[fkeybar] error: ..." and an unexpected failure (an exception or a crash signal) prints
// "[fkeybar] PANIC: ..." with a stack trace; both give status 1.
int RunFKeyBar(const std::vector<std::string>& args);

}  // namespace quorlane::panes
