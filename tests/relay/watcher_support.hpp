#pragma once
// Helpers shared by the pane watcher, answer and pane hook tests.

#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "relay/broadcast.hpp"
#include "relay/menu.hpp"

namespace quorlane::testing {

// The context of a relay connection for broadcast "s1", pane "main", with the service on
// host (a 127.0.0.1 stand-in).
inline relay::RelayContext LocalContext(const std::string& host, std::stop_token done,
                                        bool jobMode = false) {
  relay::RelayContext ctx;
  ctx.sessionID = "s1";
  ctx.paneId = "main";
  ctx.serverHost = host;
  ctx.scheme = "http";
  ctx.tmuxSessName = "quorlane-s1";
  ctx.windowTarget = "quorlane-s1:main";
  ctx.jobMode = jobMode;
  ctx.done = std::move(done);
  return ctx;
}

// A screen of Claude Code 2.1.347 captured with capture-pane: name.ansi with escape
// sequences (-e), name.txt without.
inline std::string ClaudeScreen(const std::string& name) {
  std::ifstream in(std::string(QUORLANE_FIXTURES_DIR) + "/claude-code-2.1.347/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pane showing one of Claude Code's menus, answering keys the way it does: Down and Up move
// the selection one row and wrap at either end, Enter chooses. Other keys are only recorded.
class MenuPane {
 public:
  explicit MenuPane(const std::string& screen) : m_menu(relay::ParseMenu(screen).value()) {}

  void Press(const std::string& key) {
    keys.push_back(key);
    const std::size_t n = m_menu.options.size();
    if (key == "Down") m_menu.selected = (m_menu.selected + 1) % n;
    if (key == "Up") m_menu.selected = (m_menu.selected + n - 1) % n;
    if (key == "Enter" && !chosen) chosen = m_menu.options[m_menu.selected];
  }
  std::string Screen() const {
    std::string screen = " Choose\n";
    for (std::size_t i = 0; i < m_menu.options.size(); ++i) {
      screen += std::string(i == m_menu.selected ? " ❯ " : "   ") + std::to_string(i + 1) + ". " +
                m_menu.options[i] + "\n";
    }
    return screen;
  }

  std::vector<std::string> keys;
  std::optional<std::string> chosen;

 private:
  relay::Menu m_menu;
};

// The bytes (as hex) the scriptable claude logged as keys, in order.
inline std::vector<std::string> KeysTyped(const std::string& log) {
  std::vector<std::string> keys;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (JsonStr(j, "event") == "key") keys.push_back(JsonStr(j, "hex"));
  }
  return keys;
}

}  // namespace quorlane::testing
