#pragma once
// The orchestrator's one mutable record of the current broadcast (SharedStatus) with its
// event subscribers, the records that cross components, and the UI messages that drive
// the orchestrator's state machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace quorlane::core {

// A connection that another task may close to force a reconnection (the relay's link to the
// service; "/change-server" closes it).
class Closeable {
 public:
  virtual ~Closeable() = default;
  virtual void Close() = 0;
};

// A bounded queue of event texts; 32 entries of room each.
using EventQueue = Channel<std::string>;
inline constexpr size_t kEventQueueSize = 32;

// A pane's metadata queue: JSON texts for its relay, room for 16.
using MetaChannel = Channel<std::string>;
inline constexpr size_t kMetaChannelSize = 16;

// A one-shot signal: closed when the pane's relay should end.
using DoneSignal = Channel<bool>;

struct PaneStatus {
  std::string PaneId;
  std::string Name;
  bool Active = false;
  OrderedJson ToJson() const;
  bool operator==(const PaneStatus&) const = default;
};

struct PaneInfo {
  std::string PaneId;  // also the tmux window name
  std::string Name;    // display name
  std::string TmuxWindow;
  int TtydPort = 0;
  int TtydPID = 0;
  uint64_t TtydStartTime = 0;  // with TtydPID, names the very ttyd that was started
  std::string ClaudeSessionID;
  std::shared_ptr<MetaChannel> MetaCh;
  bool Active = false;
  std::shared_ptr<DoneSignal> Done;
};

struct ChatMsg {
  std::string Type;
  std::string Username;
  std::string Text;
  std::string SessionID;
  int64_t Timestamp = 0;
  int Count = 0;
  OrderedJson ToJson() const;
  static Result<ChatMsg> FromJson(const Json& value);
};

struct PendingImage {
  std::string ImageID;
  std::string ImageData;
  std::string Caption;
  int64_t Timestamp = 0;
  OrderedJson ToJson() const;
  static Result<PendingImage> FromJson(const Json& value);
};

struct ClaudeSessionInfo {
  std::string SessionID;
  std::chrono::system_clock::time_point LastUpdated;
  std::string FirstPrompt;
  int MessageCount = 0;
};

struct SharedStatus {
  std::mutex Mu;  // guards every field below except EventSubscribers
  std::string SessionID;
  std::string BroadcastID;
  std::string URL;
  std::string PinCode;
  int Viewers = 0;
  std::string Uptime;
  std::string Phase;  // "menu", "starting", "live" or "stopping"
  std::string ClaudeSessionID;
  int PendingImages = 0;
  std::string TmuxSession;
  std::string ServerHost;
  std::shared_ptr<Closeable> ServerConn;
  std::function<void()> OtelShutdown;
  std::map<std::string, std::string> Attrs;
  std::vector<std::string> PluginNames;
  std::vector<PaneStatus> Panes;
  std::vector<std::string> FKeyBarPaneIDs;

  // Guarded by EventSubMu alone; never nested with Mu.
  std::vector<std::shared_ptr<EventQueue>> EventSubscribers;
  std::mutex EventSubMu;

  std::shared_ptr<EventQueue> Subscribe();
  // Removes the first entry that is this queue and closes the queue, found or not.
  void Unsubscribe(const std::shared_ptr<EventQueue>& queue);
  // Offers the text to every subscriber without waiting; a full queue drops it.
  void BroadcastEvent(const std::string& text);
};

// Status event texts.
std::string PhaseStartingEvent();
std::string PhaseLiveEvent(const std::string& session_id);
std::string ErrorEvent(const std::string& message);
std::string PaneAddedEvent(const std::string& pane_id, const std::string& name);

// UI messages: the inputs of the orchestrator's state machine.
struct StartStreamRequestMsg {
  bool PromptSharing = false;
  bool ShareProjectInfo = false;
  std::string ClaudeResumeID;  // optional: resume this Claude conversation in the main pane
};

struct StreamStartedMsg {
  std::string SessionID;
  std::string BroadcastID;
  std::string URL;
  int PID = 0;
  int TtydPort = 0;
  std::shared_ptr<MetaChannel> MetaCh;
  std::string ClaudeSessionID;
  std::string PinCode;
  std::shared_ptr<PaneInfo> MainPane;
};

struct StreamErrorMsg {
  Error Err;
};

struct StreamStoppedMsg {};

struct ControlStopMsg {
  std::string Message;
  std::string Conclusion;
  std::string GitCommit;
  std::string GitBranch;
  std::string GitPushError;
};

struct ControlServerChangedMsg {
  std::string URL;
};

struct ImageQueuedMsg {
  PendingImage Img;
};

struct ChatMsgReceived {
  ChatMsg Msg;
};

struct PaneSpawnedMsg {
  PaneInfo Pane;
};

struct PaneClosedMsg {
  std::string PaneId;
  std::optional<Error> Err;
};

struct FKeyActionMsg {
  std::string Key;
};

struct UptimeTickMsg {};

using UiMsg = std::variant<StartStreamRequestMsg, StreamStartedMsg, StreamErrorMsg,
                           StreamStoppedMsg, ControlStopMsg, ControlServerChangedMsg,
                           ImageQueuedMsg, ChatMsgReceived, PaneSpawnedMsg, PaneClosedMsg,
                           FKeyActionMsg, UptimeTickMsg>;

// Hands a message to the state machine; waits until it was taken, false when the loop ended.
using DeliverFn = std::function<bool(UiMsg)>;

}  // namespace quorlane::core
