#pragma once
// The broadcaster's chat connection: joins the service's chat WebSocket and hands every
// record it receives to the state machine (viewer counts arrive this way).

#include <stop_token>
#include <string>

#include "core/status.hpp"

namespace quorlane::orchestrator {

// Returns when the connection cannot be made or breaks, or when the stop is requested.
void ConnectChat(const std::string& session_id, const core::DeliverFn& deliver,
                 std::stop_token stop = {});

// The join record, members in this order: type, username, sessionId.
std::string ChatJoinRecord(const std::string& session_id);

}  // namespace quorlane::orchestrator
