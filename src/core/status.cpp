#include "core/status.hpp"

#include <algorithm>

namespace quorlane::core {

OrderedJson PaneStatus::ToJson() const {
  return OrderedJson{{"paneId", PaneId}, {"name", Name}, {"active", Active}};
}

OrderedJson ChatMsg::ToJson() const {
  OrderedJson j;
  j["type"] = Type;
  if (!Username.empty()) j["username"] = Username;
  if (!Text.empty()) j["text"] = Text;
  if (!SessionID.empty()) j["sessionId"] = SessionID;
  if (Timestamp != 0) j["timestamp"] = Timestamp;
  if (Count != 0) j["count"] = Count;
  return j;
}

Result<ChatMsg> ChatMsg::FromJson(const Json& value) {
  if (!value.is_object()) return Fail("chat message is not a JSON object");
  ChatMsg m;
  m.Type = JsonStr(value, "type");
  m.Username = JsonStr(value, "username");
  m.Text = JsonStr(value, "text");
  m.SessionID = JsonStr(value, "sessionId");
  m.Timestamp = JsonInt(value, "timestamp");
  m.Count = static_cast<int>(JsonInt(value, "count"));
  return m;
}

OrderedJson PendingImage::ToJson() const {
  return OrderedJson{
      {"imageId", ImageID}, {"imageData", ImageData}, {"caption", Caption}, {"timestamp", Timestamp}};
}

Result<PendingImage> PendingImage::FromJson(const Json& value) {
  if (!value.is_object()) return Fail("image is not a JSON object");
  PendingImage img;
  img.ImageID = JsonStr(value, "imageId");
  img.ImageData = JsonStr(value, "imageData");
  img.Caption = JsonStr(value, "caption");
  img.Timestamp = JsonInt(value, "timestamp");
  return img;
}

std::shared_ptr<EventQueue> SharedStatus::Subscribe() {
  auto queue = std::make_shared<EventQueue>(kEventQueueSize);
  std::lock_guard lock(EventSubMu);
  EventSubscribers.push_back(queue);
  return queue;
}

void SharedStatus::Unsubscribe(const std::shared_ptr<EventQueue>& queue) {
  {
    std::lock_guard lock(EventSubMu);
    auto it = std::find(EventSubscribers.begin(), EventSubscribers.end(), queue);
    if (it != EventSubscribers.end()) EventSubscribers.erase(it);
  }
  if (queue) queue->Close();
}

void SharedStatus::BroadcastEvent(const std::string& text) {
  std::lock_guard lock(EventSubMu);
  for (const auto& queue : EventSubscribers) queue->TrySend(text);
}

std::string PhaseStartingEvent() { return R"({"type":"phase","phase":"starting"})"; }

std::string PhaseLiveEvent(const std::string& session_id) {
  return R"({"type":"phase","phase":"live","sessionId":)" + JsonString(session_id) + "}";
}

std::string ErrorEvent(const std::string& message) {
  return R"({"type":"error","message":)" + JsonString(message) + "}";
}

std::string PaneAddedEvent(const std::string& pane_id, const std::string& name) {
  return R"({"type":"pane_added","paneId":)" + JsonString(pane_id) + R"(,"name":)" +
         JsonString(name) + "}";
}

}  // namespace quorlane::core
