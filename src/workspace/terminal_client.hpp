#pragma once
// The tmux client of the terminal quorlane was started from. Inside tmux the user's terminal
// follows the lobby and the broadcast by switch-client; naming that client with -c matters,
// because without it tmux moves whichever client it thinks is current, and when quorlane runs
// in a session no terminal is attached to (an unattended job), that is a ttyd viewer's
// client, which would then show the info window with the keyboard PIN to every viewer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quorlane::workspace {

struct TmuxClient {
  std::string name;        // the client's terminal, as switch-client -c takes it
  std::string pid;         // the client process: tells a terminal name used again apart
  std::string sessionId;   // "$N" of the session the client shows
  std::string session;     // that session's name
  long long activity = 0;  // last input, Unix seconds
};

// list-clients -F with this format gives one client per line.
inline constexpr const char* kClientFormat =
    "#{client_name}\t#{client_pid}\t#{session_id}\t#{session_name}\t#{client_activity}";
std::vector<TmuxClient> ParseClients(std::string_view listing);

// The client that shows the session with id sessionId; with several terminals on it, the one
// used last (where quorlane was typed). None when no terminal is attached there.
std::optional<TmuxClient> ChooseTerminalClient(const std::vector<TmuxClient>& clients,
                                               const std::string& sessionId);

// The client of the terminal showing this process's own pane (TMUX_PANE), if any.
std::optional<TmuxClient> FindTerminalClient();

// Moves that client, and no other, to session target. Fails without moving anything when
// the client has gone (its terminal closed or detached) or now runs as another process.
Status SwitchTerminalClient(const TmuxClient& client, const std::string& target);

}  // namespace quorlane::workspace
