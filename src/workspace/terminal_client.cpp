/*
 * Finds and moves the tmux client of the user's terminal by parsing list-clients output written
 * with kClientFormat. FindTerminalClient asks tmux for the session id of this process's pane, then
 * picks among the parsed clients. SwitchTerminalClient lists the clients again just before
 * switch-client, so a stale TmuxClient fails instead of moving some other terminal.
 */
#include "workspace/terminal_client.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/format.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::workspace {

std::vector<TmuxClient> ParseClients(std::string_view listing) {
  std::vector<TmuxClient> clients;
  for (const auto& line : Split(listing, '\n')) {
    const std::vector<std::string> fields = Split(line, '\t');
    // Lines without exactly five tab-separated fields, or with an empty client name, are dropped;
    // an activity that is not a number becomes 0 through strtoll.
    if (fields.size() != 5 || fields[0].empty()) continue;
    clients.push_back(
        {fields[0], fields[1], fields[2], fields[3], std::strtoll(fields[4].c_str(), nullptr, 10)});
  }
  return clients;
}

std::optional<TmuxClient> ChooseTerminalClient(const std::vector<TmuxClient>& clients,
                                               const std::string& sessionId) {
  std::optional<TmuxClient> chosen;
  for (const auto& c : clients) {
    // An empty sessionId matches no client, so the result is then none; on equal activity the
    // strict > keeps the client listed first.
    if (sessionId.empty() || c.sessionId != sessionId) continue;
    if (!chosen || c.activity > chosen->activity) chosen = c;
  }
  return chosen;
}

std::optional<TmuxClient> FindTerminalClient() {
  const std::string pane = Getenv("TMUX_PANE");
  if (pane.empty()) return std::nullopt;
  auto session = TmuxOutput({"display-message", "-p", "-t", pane, "#{session_id}"});
  if (!session) return std::nullopt;
  auto listing = TmuxOutput({"list-clients", "-F", kClientFormat});
  if (!listing) return std::nullopt;
  return ChooseTerminalClient(ParseClients(*listing), *session);
}

Status SwitchTerminalClient(const TmuxClient& client, const std::string& target) {
  auto listing = TmuxOutput({"list-clients", "-F", kClientFormat});
  if (!listing) return tl::unexpected(listing.error());
  const auto clients = ParseClients(*listing);
  // Name and pid must both match, so a terminal name now used by a new process does not count as
  // present.
  const bool present = std::any_of(clients.begin(), clients.end(), [&](const TmuxClient& c) {
    return c.name == client.name && c.pid == client.pid;
  });
  if (!present) return Fail("terminal " + client.name + " is no longer attached");
  return TmuxRun({"switch-client", "-c", client.name, "-t", target});
}

}  // namespace quorlane::workspace
