#pragma once
// The pane watcher of one relay connection. At a fixed rhythm it reads the pane's screen with
// tmux and posts it to the service as a snapshot (so viewers who join late see the current
// screen), keeps the last few screens on disk for diagnosis, notices when Claude Code has
// died or the pane's window has vanished, and hands each screen to screen recognition.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "relay/broadcast.hpp"
#include "relay/screen_recognition.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::relay {

struct WatcherOptions {
  // A step every fastInterval during the first fastPeriod, and every slowInterval throughout.
  std::chrono::milliseconds fastInterval{2000};
  std::chrono::milliseconds fastPeriod{600000};
  std::chrono::milliseconds slowInterval{15000};
  // Each post to the service gives up after this long, so a hung service cannot hold the
  // connection (whose tasks are all joined before it reconnects).
  std::chrono::milliseconds postTimeout{10000};
  // Where screens are kept for diagnosis; "" is "debug/captures" in the state directory.
  std::string captureDir;
  std::size_t keepCaptures = 10;
  // Lines written in every mode ("[pane-lost]", "[pane-died]"); standard error by default.
  std::function<void(std::string_view)> alwaysLine;
  // Shared with the ttyd reader of the same connection, so the trust prompt is answered
  // once; a fresh one when empty.
  std::shared_ptr<TrustPromptGate> trustGate;
};

// Keys, pauses and screen captures of the connection's pane (its first pane) through tmux.
// Metadata posts succeed without sending anything; the pane width is unknown.
ScreenActions TmuxScreenActions(const RelayContext& ctx);

// POSTs JSON to url without authorisation. Success means the exchange completed, whatever
// the status. Aborted by stop or after timeout.
Status PostServiceJson(const std::string& url, const std::string& json, std::stop_token stop,
                       std::chrono::milliseconds timeout);

class PaneWatcher {
 public:
  PaneWatcher(const RelayContext& ctx, WatcherOptions options);
  PaneWatcher(const PaneWatcher&) = delete;
  PaneWatcher& operator=(const PaneWatcher&) = delete;

  // Steps on the schedule until done is raised, then one last step.
  void Run();
  void Step();

  struct Probe {
    bool alive = false;
    bool dead = false;
    std::string captured;  // the dead pane's last screen, at most its last 2000 bytes
  };
  Probe probePaneAlive() const;
  void reportPaneDeath(const std::string& reason, const std::string& captured);
  void savePaneCapture(const std::string& plain) const;

 private:
  void captureFailed(const std::string& error);
  // A span of this pane's watcher, with the session, pane and tmux target set.
  telemetry::Span paneSpan(std::string_view name) const;
  int paneWidth() const;
  ScreenActions watcherActions();
  Status post(const std::string& url, const std::string& json) const;

  const RelayContext& m_ctx;
  WatcherOptions m_options;
  std::string m_snapshotURL;
  std::string m_metadataURL;
  ScreenRecognizer m_recognizer;
  int m_captureFailures = 0;
  bool m_paneLostReported = false;
  bool m_paneDeathReported = false;
  bool m_final = false;  // the step after done: its posts are not aborted by done
};

}  // namespace quorlane::relay
