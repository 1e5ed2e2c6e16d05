#pragma once
// The orchestrator's local HTTP API on a Unix-domain socket in the state directory. Side
// panes, hooks, the MCP server, one-shot commands and tmux key bindings use it to read the
// live broadcast's state and to steer the orchestrator. The socket is reachable by its owner
// only: it can stop the broadcast, restart the agent and change the service host.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.hpp"
#include "platform/error.hpp"

namespace quorlane::control {

// The state directory joined with "control.sock"; every client computes the same path.
std::string ControlSocketPath();

// Restarts Claude Code in a broadcast session: (tmux session, resume, Claude session id,
// further Claude arguments). Its error is ignored by the API.
using RestartFunc = std::function<Status(const std::string&, bool, const std::string&,
                                         const std::vector<std::string>&)>;

// Replaces the tracing set-up: (old shutdown, endpoint, insecure, service name) → new
// shutdown operation.
using ConfigureOtelFunc = std::function<Result<std::function<void()>>(
    std::function<void()>, const std::string&, bool, const std::string&)>;

struct ControlServerOptions {
  std::string socketPath;                                          // empty: ControlSocketPath()
  std::chrono::milliseconds keepAlive = std::chrono::seconds(15);  // event-stream comment period
  ConfigureOtelFunc configureOtel;                                 // empty: the tracing component's
};

// A running server; it stops when destroyed (see CleanupControlSocket for the socket file).
class ControlServer {
 public:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// Listens on the socket (replacing a stale one) and serves in background tasks. deliver
// hands a UI message to the orchestrator's loop and returns false once the loop has ended.
Result<std::unique_ptr<ControlServer>> StartControlServer(core::SharedStatus& status,
                                                          core::DeliverFn deliver,
                                                          RestartFunc restart,
                                                          ControlServerOptions options = {});

// Stops serving and removes the socket file, unless another server has taken the path over
// since.
void CleanupControlSocket(std::unique_ptr<ControlServer>& server);

}  // namespace quorlane::control
