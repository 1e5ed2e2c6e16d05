#pragma once
// What the local service remembers, all in memory: every request and WebSocket frame it
// received (for the inspection API), the replies tests scripted, and the broadcasts seen.
// The service runs on one thread, so nothing here is locked.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace quorlane::tools::service {

struct RecordedRequest {
  int seq = 0;
  double time = 0;  // Unix seconds
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  Json query = Json::object();
  Json headers = Json::object();  // lower-case names
  std::string body;
  int replyStatus = 0;
  std::string replyBody;
};

struct RecordedFrame {
  std::string dir;     // "in" from the client, "out" from the service
  std::string opcode;  // "text", "binary", "ping", "pong", "close"
  std::string data;
  double time = 0;
};

struct WsRecord {
  int id = 0;
  std::string path;
  std::string target;
  Json query = Json::object();
  Json headers = Json::object();
  double opened = 0;
  bool open = true;
  int closeCode = 0;     // the close code received or sent, 0 when none
  std::string closedBy;  // "client", "service" or "network"
  std::vector<RecordedFrame> frames;
};

// A scripted reply: requests matching method, path and query members get this status and
// body (status 0: handled as usual) after delayMs; used times times (-1: forever).
struct ReplyRule {
  std::string method;  // empty: any
  std::string path;
  Json query = Json::object();  // members that must be equal
  int status = 0;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  int delayMs = 0;
  int times = -1;
};

struct Vote {
  Json resolvedAnswer;  // a string once resolved
  int afterPolls = 0;   // polls answered with null before the answer shows
  int polls = 0;
};

struct Broadcast {
  std::string sessionId;
  std::string broadcastId;
  std::string pin;
  double started = 0;
  double ended = 0;
  std::string lastSnapshot;
};

// The viewers' side of one broadcast (by session id): what late joiners are shown and what
// viewers chose, kept until the service is reset.
struct Room {
  std::deque<Json> feed;  // recent metadata records, oldest first
  std::deque<Json> chat;  // recent chat lines, oldest first
  // Open and answered questions (pane and sign-in questions, permission votes), by id.
  std::map<std::string, Json> questions;
  // Permission ballots: tool-use id -> viewer connection id -> "allow" or "deny".
  std::map<std::string, std::map<int, std::string>> ballots;
  // Viewers' answers not yet fetched by the broadcaster's answer poller, oldest first.
  std::deque<Json> answers;
};

struct Media {
  std::string mimeType;
  std::string fileName;
  std::string data;
};

double NowSeconds();
bool IsUtf8(std::string_view text);
std::string Base64(std::string_view data);
std::optional<std::string> Unbase64(std::string_view text);

// Text as a JSON member: "data" when it is UTF-8, else "base64"; "json" when it parses.
void PutPayload(Json& out, const std::string& key, const std::string& payload);

Json ToJson(const RecordedRequest& request);
Json ToJson(const WsRecord& record);

class State {
 public:
  int nextSeq() { return ++m_seq; }
  std::deque<RecordedRequest> requests;
  std::map<int, WsRecord> connections;
  std::vector<ReplyRule> rules;
  std::map<std::string, Json> pendingAnswers;   // session id -> reply
  std::map<std::string, Vote> votes;            // tool-use id ("*": any) -> vote
  std::map<std::string, Broadcast> broadcasts;  // session id -> broadcast
  std::map<std::string, Media> media;           // media id -> upload
  std::map<std::string, Room> rooms;            // session id -> viewers' side
  Json authConfig =
      Json{{"authRequired", false}, {"clientId", ""}, {"keycloakUrl", ""}, {"realm", ""}};
  std::optional<std::string> startPin;  // scripted PIN; none: a random one
  Json startEnv = Json::object();
  std::optional<int> viewers;  // scripted count; none: open viewer pages

  // The first rule matching the request, consumed once; none when no rule applies.
  std::optional<ReplyRule> TakeRule(const std::string& method, const std::string& path,
                                    const Json& query);
  void Reset();

 private:
  int m_seq = 0;
};

}  // namespace quorlane::tools::service
