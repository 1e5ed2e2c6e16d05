#include "orchestrator/chat.hpp"

#include "core/debug.hpp"
#include "core/ids.hpp"
#include "platform/json.hpp"
#include "ui/program.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::orchestrator {

std::string ChatJoinRecord(const std::string& session_id) {
  OrderedJson join;
  join["type"] = "join";
  join["username"] = "Broadcaster";
  join["sessionId"] = session_id;
  return DumpJson(join);
}

void ConnectChat(const std::string& session_id, const core::DeliverFn& deliver,
                 std::stop_token stop, const websocket::ConnectOptions& options) {
  // The relay's dial rule: plain TCP for local hosts, TLS (port 443 unless given) otherwise,
  // so chat also reaches a production service whose host carries no port.
  auto dialed =
      websocket::ConnectWithProtocol(core::GetServerHost(), "/api/lives/chat/ws", "", options);
  if (!dialed) {
    core::Debugf("[chat] connect failed: {}", dialed.error().message);
    return;
  }
  auto conn = dialed->conn;
  std::stop_callback close_on_stop(stop, [conn] { conn->Close(); });
  if (!websocket::SendText(*conn, ChatJoinRecord(session_id))) return;
  while (!stop.stop_requested()) {
    auto frame = websocket::ReadFrame(*dialed->reader);
    if (!frame) break;
    // The service closing the connection ends the call at once, so the caller reconnects
    // instead of waiting for the socket to be dropped.
    if (frame->opcode == websocket::kClose) break;
    auto json = ParseJson(frame->payload);
    if (!json) continue;
    auto msg = core::ChatMsg::FromJson(*json);
    if (!msg) continue;
    deliver(core::ChatMsgReceived{*msg});
  }
  conn->Close();
}

void RunChatTask(const std::function<std::string()>& session_id, const core::DeliverFn& deliver,
                 std::stop_token stop, std::chrono::milliseconds pause, int rounds) {
  for (int round = 0; round < rounds && !stop.stop_requested(); ++round) {
    if (!ui::SleepFor(stop, pause)) return;
    const std::string id = session_id();
    ConnectChat(id.empty() ? "default" : id, deliver, stop);
  }
}

}  // namespace quorlane::orchestrator
