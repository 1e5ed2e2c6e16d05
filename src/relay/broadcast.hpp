#pragma once
// The relay of one broadcast pane: a WebSocket client of the pane's ttyd and of the
// service's broadcast endpoint. It copies terminal output to the service, passes viewers'
// frames back to ttyd (keyboard messages go to tmux instead), reports the pane's size, sends
// the pane's metadata queue, and hosts the pane watcher and answer poller. When either side
// fails the whole connection is torn down and built again after a pause.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.hpp"
#include "platform/error.hpp"
#include "platform/subprocess.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::relay {

struct TermSize {
  int columns = 0;
  int rows = 0;
  bool operator==(const TermSize&) const = default;
};

// What the tasks of one relay connection share; read-only once the tasks start.
struct RelayContext {
  std::string sessionID;
  std::string broadcastID;
  std::string paneId;
  std::string serverHost;
  std::string scheme;        // "http" for a local service host, else "https"
  std::string tmuxSessName;  // "quorlane-" + session id
  std::string windowTarget;  // tmuxSessName + ":" + pane id
  bool jobMode = false;      // ORVANTA_JOB_MODE is exactly "1"
  std::stop_token done;      // raised once, when the connection is over
  std::shared_ptr<websocket::Connection> ttydConn;
  std::shared_ptr<websocket::Connection> serverConn;

  // Runs tmux with the arguments, on the orchestrator's own server when it runs inside tmux.
  Result<RunResult> tmuxCmd(std::vector<std::string> args) const;
};

// Per-connection work supplied by the pane watcher, screen recognition and answer poller.
// Each member may be empty.
struct ConnectionHooks {
  std::function<void()> watcher;                   // own task; returns once done is raised
  std::function<void()> poller;                    // own task, job mode only; likewise
  std::function<void(std::string_view)> onOutput;  // each relayed output frame, job mode only
};
using HooksFactory = std::function<ConnectionHooks(const RelayContext&)>;

struct RelayOptions {
  int maxAttempts = 120;
  std::chrono::milliseconds retryPause{2000};   // between connection attempts
  std::chrono::milliseconds sizeInterval{500};  // size task ticker
  // The access token for the service ("" or an error: connect without one). By default the
  // stored login's, refreshed when due.
  std::function<Result<std::string>()> token;
  // Size of the orchestrator's terminal; the error carries errno's text.
  std::function<Result<TermSize>()> terminalSize;
  // Where a detected link goes; by default it is posted to the service on a task of its own.
  std::function<void(const RelayContext&, const std::string& url, const std::string& context)>
      reportURL;
  HooksFactory hooks;
  std::string ttydHost = "localhost";  // ttyd is dialled at ttydHost + ":" + port
  websocket::ConnectOptions serviceConnect;
};

// A metadata item that a sender took but could not send; the next connection sends it first,
// so "stream_info", "capabilities" and pane notices survive a reconnection.
struct CarriedMeta {
  std::mutex mu;
  std::optional<std::string> item;
};

// The size of the terminal on our standard input (TIOCGWINSZ).
Result<TermSize> StdinTerminalSize();

// "/api/lives/broadcast/ws?sessionId=…&broadcastId=…&paneId=…[&token=…]", values escaped.
std::string BroadcastPath(const std::string& sessionID, const std::string& broadcastID,
                          const std::string& paneId, const std::string& token);

// Runs connection attempts until maxAttempts were made (each counts, successful or not) or
// stop is requested. Reads BroadcastID (empty: the session id) and ServerHost afresh at
// every attempt.
void ConnectBroadcast(const std::string& sessionID, core::SharedStatus& status,
                      std::shared_ptr<core::MetaChannel> metaCh, int ttydPort,
                      const std::string& paneId, const RelayOptions& options = {},
                      std::stop_token stop = {});

// One relay connection; returns when it is over.
void connectBroadcastOnce(const std::string& sessionID, const std::string& broadcastID,
                          const std::string& serverHost, core::SharedStatus& status,
                          const std::shared_ptr<core::MetaChannel>& metaCh, int ttydPort,
                          int attempt, const std::string& paneId, const RelayOptions& options,
                          CarriedMeta& carried, std::stop_token stop = {});

}  // namespace quorlane::relay
