#pragma once
// Permission requests put to the broadcast's viewers: the request is published and the hook
// waits for the team's vote. A "deny" vote refuses the tool use; any other answer, or none in
// time, leaves the decision to Claude Code's own permission handling.

#include <chrono>
#include <optional>
#include <string>

#include "hooks/hook_context.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane::hooks {

struct PermissionOptions {
  // How long viewers have to vote, counted from when the request was published.
  std::chrono::milliseconds vote_window{std::chrono::seconds(31)};
  // Pause before every poll of the vote.
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
};

// "Bash(npm test)": the tool name with the first non-empty string of "file_path", "path" or
// "command" of its input; the bare tool name when there is none.
std::string PermissionQuestion(const std::string& tool_name, const Json& tool_input);

// The service's vote reply: the answer once the vote is resolved (the empty string included),
// none while it is open. A body that is not such a reply is an error.
Result<std::optional<std::string>> ParseVoteReply(std::string_view body);

// The answer Claude Code gets when the team voted to deny.
std::string PermissionDenyOutput();

HookOutcome handlePermissionInput(const HookInput& in, const PermissionOptions& options = {});
HookOutcome handleHookPermissionRequest();

}  // namespace quorlane::hooks
