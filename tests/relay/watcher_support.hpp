#pragma once
// Helpers shared by the pane watcher, answer and pane hook tests.

#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "relay/broadcast.hpp"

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
