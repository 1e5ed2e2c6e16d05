/*
 * Converts the status records to and from JSON, fans event texts out to the subscribers of
 * SharedStatus, and builds those event texts. Decoders reject members of the wrong type but accept
 * absent ones. Subscribers are kept under EventSubMu alone: Subscribe adds a queue, Unsubscribe
 * removes and closes it, and BroadcastEvent offers each text to every queue still listed.
 */
#include "core/status.hpp"

#include <algorithm>

#include "platform/json_read.hpp"

namespace quorlane::core {

OrderedJson PaneStatus::ToJson() const {
  // All three members are always written, even when empty or false.
  return OrderedJson{{"paneId", PaneId}, {"name", Name}, {"active", Active}};
}

OrderedJson ChatMsg::ToJson() const {
  // Empty strings and zero numbers are left out, so a count of 0 and an absent count decode the
  // same.
  OrderedJson j;
  j["type"] = Type;
  if (!Username.empty()) j["username"] = Username;
  if (!Text.empty()) j["text"] = Text;
  if (!SessionID.empty()) j["sessionId"] = SessionID;
  if (Timestamp != 0) j["timestamp"] = Timestamp;
  if (Count != 0) j["count"] = Count;
  return j;
}

// Members of the wrong type fail the decode: a count of "5" is no viewer count of 0.
Result<ChatMsg> ChatMsg::FromJson(const Json& value) {
  if (!value.is_object()) return Fail("chat message is not a JSON object");
  ChatMsg m;
  // All six reads run before any is checked. The first failure in list order is reported, prefixed
  // with "chat message: ".
  for (auto st :
       {ReadStringMember(value, "type", m.Type), ReadStringMember(value, "username", m.Username),
        ReadStringMember(value, "text", m.Text), ReadStringMember(value, "sessionId", m.SessionID),
        ReadIntMember(value, "timestamp", m.Timestamp), ReadIntMember(value, "count", m.Count)}) {
    if (!st) return Fail("chat message: " + st.error().message);
  }
  return m;
}

OrderedJson PendingImage::ToJson() const {
  // All four members are always written, unlike ChatMsg.
  return OrderedJson{
      {"imageId", ImageID}, {"imageData", ImageData}, {"caption", Caption}, {"timestamp", Timestamp}};
}

Result<PendingImage> PendingImage::FromJson(const Json& value) {
  if (!value.is_object()) return Fail("image is not a JSON object");
  PendingImage img;
  for (auto st : {ReadStringMember(value, "imageId", img.ImageID),
                  ReadStringMember(value, "imageData", img.ImageData),
                  ReadStringMember(value, "caption", img.Caption),
                  ReadIntMember(value, "timestamp", img.Timestamp)}) {
    if (!st) return Fail("image: " + st.error().message);
  }
  return img;
}

std::shared_ptr<EventQueue> SharedStatus::Subscribe() {
  // A new subscriber sees only the events broadcast after it is registered.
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
  // The queue leaves the list before it is closed. BroadcastEvent holds the same lock, so it never
  // offers to this queue once the removal is done.
  if (queue) queue->Close();
}

void SharedStatus::BroadcastEvent(const std::string& text) {
  std::lock_guard lock(EventSubMu);
  for (const auto& queue : EventSubscribers) queue->TrySend(text);
}

std::string PhaseStartingEvent() { return R"({"type":"phase","phase":"starting"})"; }

std::string PhaseLiveEvent(const std::string& session_id) {
  // JsonString escapes and quotes the id; for example "abc" gives
  // {"type":"phase","phase":"live","sessionId":"abc"}.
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
