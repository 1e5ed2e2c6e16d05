// The viewers' side of the local service: what the viewer page's WebSocket carries.
//
// To a viewer page (text frames are JSON objects with a "type"):
//   binary                the pane's terminal output, the bytes after ttyd's "0" type byte
//   "hello"               state, viewer count, pane size, questions, on joining
//   "snapshot"            the pane's latest screen ("data"), for a viewer who joins late
//   "size"                the pane's size ("columns", "rows")
//   "state"               "waiting", "live", "offline" or "ended"
//   "viewers"             the viewer count ("count")
//   "metadata"            one of the broadcast's metadata records ("record"), for the feed
//   "chat"                a chat line ("username", "text", "timestamp")
//   "question"            a question's state: open, answered, vote tallies
//   "pin"                 whether the PIN hash a viewer presented is right ("accepted")
// From a viewer page:
//   "input", "special-key"  keyboard messages as the relay reads them, with "pinHash"
//   "pin"                   {"pinHash"}: asks whether the PIN is right
//   "chat"                  {"username", "text"}
//   "answer"                {"questionId", "answer"}: an answer to a pane or sign-in question
//   "vote"                  {"toolUseId", "answer": "allow" or "deny"}

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "service/server.hpp"
#include "service/util.hpp"

namespace quorlane::tools::service {

namespace {

constexpr std::size_t kFeedKeep = 300;
constexpr std::size_t kChatKeep = 100;
constexpr std::size_t kChatTextLimit = 2000;
constexpr std::size_t kNameLimit = 40;
// The relay types at most 4095 bytes of one keyboard message.
constexpr std::size_t kAnswerLimit = 4095;

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Records as viewers get them: transcript excerpts are for the service's own archive, and can
// be large, so they stay out of the feed.
Json forViewers(Json record) {
  for (const char* key : {"transcriptLines", "agentTranscriptLines"}) record.erase(key);
  return record;
}

std::string questionId(const Json& record) {
  std::string subtype = JsonStr(record, "subtype");
  if (subtype == "zel_pane") return JsonStr(record, "paneQuestionId");
  if (subtype == "onboarding_external") return JsonStr(record, "questionId");
  if (subtype == "permission_request") return JsonStr(record, "toolUseId");
  return {};
}

void cut(std::deque<Json>& items, std::size_t keep) {
  while (items.size() > keep) items.pop_front();
}

}  // namespace

// The session a viewer page's broadcast id belongs to: the start event names both; a relay
// that connected without one tells it; otherwise the ids are the same.
std::string Server::sessionOf(const std::string& broadcast_id) const {
  for (const auto& [sid, b] : m_state.broadcasts) {
    if (b.broadcastId == broadcast_id && !sid.empty()) return sid;
  }
  for (const auto& [id, live] : m_live) {
    if (live.kind == "broadcast" && live.broadcastId == broadcast_id && !live.sessionId.empty()) {
      return live.sessionId;
    }
  }
  return broadcast_id;
}

std::vector<int> Server::viewersOf(const std::string& session_id) const {
  std::vector<int> ids;
  for (const auto& [id, live] : m_live) {
    if (live.kind == "viewer" && sessionOf(live.broadcastId) == session_id) ids.push_back(id);
  }
  return ids;
}

// The broadcast connection that carries a pane: the one named, else "main", else the one that
// connected first. 0 when there is none.
int Server::paneConnection(const std::string& session_id, const std::string& pane) const {
  int first = 0;
  for (const auto& [id, live] : m_live) {
    if (live.kind != "broadcast" || live.sessionId != session_id) continue;
    if (!pane.empty()) {
      if (live.paneId == pane) return id;
      continue;
    }
    if (live.paneId == "main") return id;
    if (first == 0) first = id;
  }
  return first;
}

std::string Server::liveState(const std::string& session_id) const {
  auto it = m_state.broadcasts.find(session_id);
  if (it != m_state.broadcasts.end() && it->second.ended > 0) return "ended";
  if (paneConnection(session_id, "") != 0) return "live";
  return it != m_state.broadcasts.end() && it->second.started > 0 ? "offline" : "waiting";
}

void Server::toViewers(const std::string& session_id, const Json& message) {
  std::string text = DumpJson(message);
  for (int id : viewersOf(session_id)) send(id, true, text);
}

void Server::onViewerOpen(int id) {
  const Live& viewer = m_live[id];
  const std::string session_id = sessionOf(viewer.broadcastId);
  const Room& room = m_state.rooms[session_id];
  Json hello{{"type", "hello"},
             {"sessionId", session_id},
             {"broadcastId", viewer.broadcastId},
             {"state", liveState(session_id)},
             {"viewers", viewerCount(session_id)}};
  if (int pane = paneConnection(session_id, viewer.paneId); pane != 0) {
    const Live& source = m_live[pane];
    hello["pane"] = source.paneId;
    if (source.columns > 0) hello["size"] = {{"columns", source.columns}, {"rows", source.rows}};
  }
  auto b = m_state.broadcasts.find(session_id);
  hello["pinChecked"] = b != m_state.broadcasts.end() && !b->second.pin.empty();
  send(id, true, DumpJson(hello));
  for (const auto& record : room.feed) {
    send(id, true, DumpJson(Json{{"type", "metadata"}, {"record", record}, {"replay", true}}));
  }
  for (const auto& [qid, question] : room.questions) send(id, true, DumpJson(question));
  for (const auto& line : room.chat) send(id, true, DumpJson(line));
  if (b != m_state.broadcasts.end() && !b->second.lastSnapshot.empty()) {
    send(id, true, DumpJson(Json{{"type", "snapshot"}, {"data", b->second.lastSnapshot}}));
  }
}

void Server::onViewerClosed(const std::string& session_id) {
  // Fewer viewers may make a majority out of the ballots already cast.
  auto it = m_state.rooms.find(session_id);
  if (it == m_state.rooms.end()) return;
  std::vector<std::string> open;
  for (const auto& [tool_use_id, ballots] : it->second.ballots) open.push_back(tool_use_id);
  for (const auto& tool_use_id : open) settleVote(session_id, tool_use_id);
}

void Server::onViewerFrame(int id, const std::string& data) {
  auto message = Json::parse(data, nullptr, false);
  if (!message.is_object()) return;
  const std::string type = JsonStr(message, "type");
  const std::string session_id = sessionOf(m_live[id].broadcastId);
  if (type == "input" || type == "special-key") {
    viewerKeys(id, data, message);
  } else if (type == "pin") {
    auto accepted = pinAccepted(session_id, message);
    send(id, true,
         DumpJson(Json{{"type", "pin"}, {"accepted", accepted ? Json(*accepted) : Json()}}));
  } else if (type == "chat") {
    std::string text = JsonStr(message, "text");
    if (text.empty()) return;
    // Viewers cannot speak as the broadcaster.
    std::string name = JsonStr(message, "username", "viewer");
    if (name.empty() || name == "Broadcaster") name = "viewer";
    Json line{{"type", "chat"},
              {"username", name.substr(0, kNameLimit)},
              {"text", text.substr(0, kChatTextLimit)},
              {"sessionId", session_id},
              {"timestamp", static_cast<long long>(NowSeconds())}};
    publishChat(session_id, line, id);
  } else if (type == "answer") {
    viewerAnswer(id, message);
  } else if (type == "vote") {
    viewerVote(id, message);
  }
}

// Whether a keyboard message's PIN hash matches the PIN this service handed out at start; none
// when it handed out none, and the broadcaster's relay alone decides.
std::optional<bool> Server::pinAccepted(const std::string& session_id, const Json& message) const {
  auto b = m_state.broadcasts.find(session_id);
  if (b == m_state.broadcasts.end() || b->second.pin.empty()) return std::nullopt;
  return JsonStr(message, "pinHash") == sha256Hex(b->second.pin);
}

// Keyboard messages go unchanged to the relay of the pane the viewer watches, which checks the
// PIN again; a PIN this service knows to be wrong stops here.
void Server::viewerKeys(int id, const std::string& data, const Json& message) {
  const Live& viewer = m_live[id];
  const std::string session_id = sessionOf(viewer.broadcastId);
  if (pinAccepted(session_id, message) == false) {
    send(id, true, DumpJson(Json{{"type", "pin"}, {"accepted", false}}));
    return;
  }
  if (int pane = paneConnection(session_id, viewer.paneId); pane != 0) send(pane, true, data);
}

void Server::publishChat(const std::string& session_id, const Json& line, int from) {
  std::string text = DumpJson(line);
  for (const auto& [other, live] : m_live) {
    if (other == from || live.kind != "chat") continue;
    if (live.sessionId == session_id || live.sessionId == "default") send(other, true, text);
  }
  Json shown = line;
  shown["type"] = "chat";
  // A line from a chat connection that joined as "default" is for every broadcast watched.
  std::set<std::string> rooms = {session_id};
  if (session_id.empty() || session_id == "default") {
    rooms.clear();
    for (const auto& [id, live] : m_live) {
      if (live.kind == "viewer") rooms.insert(sessionOf(live.broadcastId));
    }
  }
  for (const auto& room : rooms) {
    auto& chat = m_state.rooms[room].chat;
    chat.push_back(shown);
    cut(chat, kChatKeep);
    toViewers(room, shown);
  }
}

void Server::publishMetadata(const std::string& session_id, Json record) {
  if (!record.is_object() || session_id.empty()) return;
  if (JsonStr(record, "sessionId").empty()) record["sessionId"] = session_id;
  record = forViewers(std::move(record));
  Room& room = m_state.rooms[session_id];
  room.feed.push_back(record);
  cut(room.feed, kFeedKeep);
  toViewers(session_id, Json{{"type", "metadata"}, {"record", record}});
  if (std::string id = questionId(record); !id.empty() && !room.questions.contains(id)) {
    Json question{{"type", "question"}, {"id", id}, {"record", record}, {"answered", false}};
    if (JsonStr(record, "subtype") == "permission_request") {
      question["allow"] = 0;
      question["deny"] = 0;
    }
    room.questions[id] = question;
    toViewers(session_id, question);
  }
}

void Server::viewerAnswer(int id, const Json& message) {
  const std::string session_id = sessionOf(m_live[id].broadcastId);
  Room& room = m_state.rooms[session_id];
  auto it = room.questions.find(JsonStr(message, "questionId"));
  std::string answer = JsonStr(message, "answer");
  if (it == room.questions.end() || it->second["answered"] == true || answer.empty() ||
      answer.size() > kAnswerLimit) {
    return;
  }
  Json& question = it->second;
  const Json& record = question["record"];
  const std::string subtype = JsonStr(record, "subtype");
  Json options = record.contains("options") && record["options"].is_array() ? record["options"]
                                                                            : Json::array();
  if (subtype == "zel_pane" &&
      std::find(options.begin(), options.end(), Json(answer)) == options.end()) {
    return;
  }
  if (subtype != "zel_pane" && subtype != "onboarding_external") return;
  question["answered"] = true;
  question["answer"] = subtype == "onboarding_external" ? Json("(sent)") : Json(answer);
  room.answers.push_back(Json{{"questionId", it->first},
                              {"questionType", subtype},
                              {"options", options},
                              {"answer", answer},
                              {"multiSelect", false},
                              {"subQuestions", Json::array()}});
  log(fmt::format("answer {} session={} from viewer #{}", it->first, session_id, id));
  toViewers(session_id, question);
}

void Server::viewerVote(int id, const Json& message) {
  const std::string session_id = sessionOf(m_live[id].broadcastId);
  Room& room = m_state.rooms[session_id];
  const std::string tool_use_id = JsonStr(message, "toolUseId");
  const std::string answer = JsonStr(message, "answer");
  auto it = room.questions.find(tool_use_id);
  if (it == room.questions.end() || it->second["answered"] == true) return;
  if (answer != "allow" && answer != "deny") return;
  room.ballots[tool_use_id][id] = answer;
  settleVote(session_id, tool_use_id);
}

// Counts the ballots of a permission vote. It is decided once one answer has more than half of
// the viewers watching now; the hook's next poll of the question-vote endpoint gets it.
void Server::settleVote(const std::string& session_id, const std::string& tool_use_id) {
  Room& room = m_state.rooms[session_id];
  Json& question = room.questions[tool_use_id];
  int allow = 0, deny = 0;
  for (const auto& [voter, answer] : room.ballots[tool_use_id]) ++(answer == "deny" ? deny : allow);
  question["allow"] = allow;
  question["deny"] = deny;
  const int watching = std::max<int>(1, static_cast<int>(viewersOf(session_id).size()));
  std::string decided = deny * 2 > watching ? "deny" : allow * 2 > watching ? "allow" : "";
  if (!decided.empty()) {
    question["answered"] = true;
    question["answer"] = decided;
    room.ballots.erase(tool_use_id);
    // A vote scripted by a test keeps the last word.
    m_state.votes.try_emplace(tool_use_id, Vote{Json(decided), 0, 0});
    log(fmt::format("vote {} session={} decided {}", tool_use_id, session_id, decided));
  }
  toViewers(session_id, question);
}

// The oldest answer viewers gave that the broadcaster has not fetched yet; each is handed out
// once, so a relay that reconnects does not type it twice.
std::optional<Json> Server::takeViewerAnswer(const std::string& session_id) {
  auto it = m_state.rooms.find(session_id);
  if (it == m_state.rooms.end() || it->second.answers.empty()) return std::nullopt;
  Json answer = it->second.answers.front();
  it->second.answers.pop_front();
  return answer;
}

void Server::onBroadcastOutput(int id, const std::string& data) {
  // ttyd's output frames begin with the type byte "0"; the page gets the terminal bytes.
  if (data.empty() || data[0] != '0') return;
  const Live& source = m_live[id];
  std::string bytes = data.substr(1);
  for (int viewer : viewersOf(source.sessionId)) {
    if (paneConnection(source.sessionId, m_live[viewer].paneId) == id) send(viewer, false, bytes);
  }
}

void Server::onBroadcastText(int id, const std::string& data) {
  Live& source = m_live[id];
  auto value = Json::parse(data, nullptr, false);
  if (!value.is_object()) return;
  if (JsonStr(value, "type") == "metadata") {
    log(fmt::format("ws #{} metadata {}", id, JsonStr(value, "subtype")));
    publishMetadata(source.sessionId, value);
    return;
  }
  if (value.contains("columns") && value.contains("rows") && value["columns"].is_number_integer() &&
      value["rows"].is_number_integer()) {
    source.columns = value["columns"].get<int>();
    source.rows = value["rows"].get<int>();
    Json size{{"type", "size"}, {"columns", source.columns}, {"rows", source.rows}};
    for (int viewer : viewersOf(source.sessionId)) {
      if (paneConnection(source.sessionId, m_live[viewer].paneId) == id) {
        send(viewer, true, DumpJson(size));
      }
    }
    return;
  }
  if (m_verbose) log(fmt::format("ws #{} text {}", id, data.substr(0, 200)));
}

void Server::onBroadcastChange(const std::string& session_id) {
  toViewers(session_id, Json{{"type", "state"}, {"state", liveState(session_id)}});
}

}  // namespace quorlane::tools::service
