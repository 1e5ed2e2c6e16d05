#pragma once
// Viewers' keystrokes. Viewers who know the broadcast's keyboard PIN send keyboard messages
// as text frames on the service's broadcast WebSocket; accepted input is typed into the
// pane with tmux send-keys.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::relay {

// Literal text of 1 to 4095 bytes is typed; longer or empty input is dropped.
inline constexpr size_t kMaxKeyboardInput = 4095;

// The tmux key names viewers may send.
bool IsAllowedSpecialKey(std::string_view key);

// Lower-case hexadecimal SHA-256 of text.
std::string Sha256Hex(std::string_view text);

// The hash viewers must present: Sha256Hex of QUORLANE_KEYBOARD_PIN, or "" when it is unset
// (and then every keyboard message is refused).
std::string KeyboardPinHash();

// Runs one tmux command (arguments after "tmux") on the default server.
using TmuxRunner = std::function<Status(std::vector<std::string>)>;

// Handles a text frame from the service. True when it was a keyboard message ("input" or
// "special-key"), typed or refused; false when the relay should pass it on to ttyd.
bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId);
bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId,
                         const TmuxRunner& tmux);

}  // namespace quorlane::relay
