#pragma once
// The per-connection work of a broadcast pane beside the relay itself: the pane watcher with
// screen recognition, the answer poller (job mode) and the ttyd reader's trust-prompt check
// (job mode), bundled as the relay's ConnectionHooks.

#include <chrono>

#include "relay/answers.hpp"
#include "relay/broadcast.hpp"
#include "relay/pane_watcher.hpp"

namespace quorlane::relay {

struct PaneHooksOptions {
  WatcherOptions watcher;
  PollerOptions poller;
  // The ttyd reader looks at the pane for the trust prompt at most this often.
  std::chrono::milliseconds trustCheckInterval{500};
};

// A HooksFactory for RelayOptions::hooks; each connection gets fresh state.
HooksFactory PaneHooks(PaneHooksOptions options = {});

}  // namespace quorlane::relay
