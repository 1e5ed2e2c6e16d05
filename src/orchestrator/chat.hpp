#pragma once
// The broadcaster's chat connection: joins the service's chat WebSocket and hands every
// record it receives to the state machine (viewer counts arrive this way).

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "core/status.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::orchestrator {

// Returns when the connection cannot be made or breaks, or when the stop is requested.
// options.dial_address lets tests reach a stand-in for a non-local host.
void ConnectChat(const std::string& session_id, const core::DeliverFn& deliver,
                 std::stop_token stop = {}, const websocket::ConnectOptions& options = {});

// The orchestrator's chat task: up to rounds connections, each after pause, joining the
// broadcast that session_id() names at that moment, or "default" while none runs.
void RunChatTask(const std::function<std::string()>& session_id, const core::DeliverFn& deliver,
                 std::stop_token stop, std::chrono::milliseconds pause = std::chrono::seconds(2),
                 int rounds = 60);

// The join record, members in this order: type, username, sessionId.
std::string ChatJoinRecord(const std::string& session_id);

}  // namespace quorlane::orchestrator
