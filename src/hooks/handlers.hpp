#pragma once
// The handlers of the hook event words. Each returns its answer to Claude Code; none ends the
// process itself.

#include <string>

#include "hooks/hook_context.hpp"

namespace quorlane::hooks {

HookOutcome handleHookPrompt();
HookOutcome handleHookSession();
HookOutcome handleHookTool();
HookOutcome handleHookPostTool();
HookOutcome handleHookGuard();

// The same handlers over input already read (the word's input lookup included).
HookOutcome handlePromptInput(const HookInput& in);
HookOutcome handleSessionInput(const HookInput& in);
HookOutcome handleToolInput(const HookInput& in);
HookOutcome handlePostToolInput(const HookInput& in);
HookOutcome handleGuardInput(std::string_view stdin_bytes);

// A "toolResponse" string keeps at most this many bytes.
inline constexpr std::size_t kMaxToolResponseBytes = 2000;

}  // namespace quorlane::hooks
