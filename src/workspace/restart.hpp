#pragma once
// Starting Claude Code again in its pane, fresh or resuming the same conversation, and
// checking shortly afterwards that it did not die at once.

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::workspace {

struct RestartOptions {
  // How long the new process must survive to count as started.
  std::chrono::milliseconds verifyDelay = std::chrono::seconds(1);
};

// Replaces the process in the first pane of window paneId ("main" when empty) of the
// session with a new Claude Code command line. With resume and an id it resumes that
// conversation; otherwise it starts fresh with the id (when it is a version-4 UUID).
Status DoRestartClaude(const std::string& sessionName, bool resume,
                       const std::string& claudeSessionID, const std::string& paneId = {},
                       const RestartOptions& options = {});

// The control API's restart operation: DoRestartClaude on the main window. Further Claude
// arguments are not used.
Status RestartClaudeForControl(const std::string& sessionName, bool resume,
                               const std::string& claudeSessionID,
                               const std::vector<std::string>& extraArgs);

}  // namespace quorlane::workspace
