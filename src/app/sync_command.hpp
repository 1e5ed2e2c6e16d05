#pragma once
// `quorlane sync`: uploads a Claude Code conversation transcript to an existing broadcast
// after the fact, in chunks of 200 lines, and prints the record counts the service wrote.

#include <string>
#include <vector>

namespace quorlane::app {

struct SyncArgs {
  std::string sessionId;  // --session-id <id>
  bool all = false;       // --all
  std::string path;       // the last argument not starting with "-"
};

SyncArgs ParseSyncArgs(const std::vector<std::string>& args);

// The transcript of a conversation of the current project, or "" when it does not exist.
std::string ResolveSessionPath(const std::string& conversation_id);

int RunSync(const std::vector<std::string>& args);

}  // namespace quorlane::app
