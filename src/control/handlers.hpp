#pragma once
// The control API's request handlers: each reads or changes the shared status record and
// hands UI messages to the orchestrator's loop. The event stream is served by the server
// itself; its first event is built here.

#include <functional>
#include <map>
#include <string>

#include "control/control_server.hpp"
#include "control/http_util.hpp"
#include "core/status.hpp"

namespace quorlane::control {

class Handlers {
 public:
  // Runs work that the reply must not wait for on a task of its own.
  using TaskStarter = std::function<void(std::function<void()>)>;

  Handlers(core::SharedStatus& status, core::DeliverFn deliver, RestartFunc restart,
           ConfigureOtelFunc configureOtel, TaskStarter startTask);

  // Routes one request by exact path; unknown paths get the standard 404 reply.
  Response Handle(const Request& req, const std::string& path,
                  const std::map<std::string, std::string>& query);

  // {"broadcastId","panes","phase","sessionId","type":"init","uptime","viewers"}.
  std::string InitEvent();

  core::SharedStatus& status() { return m_status; }

 private:
  using Query = std::map<std::string, std::string>;
  Response restartClaude(const Request& req, const Query& query);
  Response statusReply(const Request& req, const Query& query);
  Response stopBroadcast(const Request& req, const Query& query);
  Response changeServer(const Request& req, const Query& query);
  Response imageQueued(const Request& req, const Query& query);
  Response configureOtel(const Request& req, const Query& query);
  Response fkey(const Request& req, const Query& query);
  Response panes(const Request& req, const Query& query);
  Response startStream(const Request& req, const Query& query);

  // Hands a message to the loop and waits until it is taken; drops it when the loop ended.
  void deliver(core::UiMsg message);
  // Restarts Claude in the background with the broadcast's tmux session and Claude id.
  void restartInBackground(bool resume);

  core::SharedStatus& m_status;
  core::DeliverFn m_deliver;
  RestartFunc m_restart;
  ConfigureOtelFunc m_configureOtel;
  TaskStarter m_startTask;
};

// The panes as a JSON array of {"paneId","name","active"}, or null when there are none.
std::string panesJson(const std::vector<core::PaneStatus>& panes);

}  // namespace quorlane::control
