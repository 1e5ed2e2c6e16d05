// The HTTP side of the local service: the broadcast API, inspection and scripting.

#include <random>

#include <fmt/format.h>

#include "service/server.hpp"
#include "service/util.hpp"

namespace quorlane::tools::service {

namespace {

// The id between a prefix and a suffix of the path ("/api/lives/sessions/" id "/x").
std::string between(const std::string& path, std::string_view prefix, std::string_view suffix) {
  // An empty result means no match: the prefix or suffix is missing, nothing lies between them, or
  // the id contains a slash.
  if (!HasPrefix(path, prefix) || !HasSuffix(path, suffix)) return {};
  // Also covers prefix and suffix overlapping, which the substring length below cannot handle.
  if (path.size() <= prefix.size() + suffix.size()) return {};
  // For /api/lives/sessions/abc/pending-answer this gives abc.
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  return id.find('/') == std::string::npos ? id : std::string();
}

std::string randomPin() {
  std::random_device device;
  // A draw from 0 to 999999 padded to six digits, so 42 becomes 000042.
  return fmt::format("{:06d}", std::uniform_int_distribution<int>(0, 999999)(device));
}

}  // namespace

// Tries the paths in a fixed order (inspection, scripting, health, the broadcast API, media,
// viewer files, the root page) and answers 404 for anything else; path, method, query and body are
// read from record.
Reply Server::route(const HttpRequest& request, RecordedRequest& record) {
  const std::string& path = record.path;
  const std::string& method = record.method;
  if (HasPrefix(path, "/_inspect/")) {
    if (method != "GET") return JsonReply(Json{{"error", "use GET"}}, 405);
    return inspect(path, record.query);
  }
  if (HasPrefix(path, "/_script/")) {
    if (method != "POST") return JsonReply(Json{{"error", "use POST"}}, 405);
    // An empty script body counts as {}; any other text that does not parse is a 400.
    auto body = Json::parse(record.body.empty() ? "{}" : record.body, nullptr, false);
    if (body.is_discarded()) return BadRequest("body is not JSON");
    return script(path, body);
  }
  // Health answers any method.
  if (path == "/_health") return JsonReply(Json{{"ok", true}});

  if (method == "POST" && path == "/api/lives/session-event") return sessionEvent(record);
  if (method == "GET" && path == "/api/lives/auth-config") return JsonReply(m_state.authConfig);
  if (method == "POST" && path == "/api/lives/metadata") {
    auto body = Json::parse(record.body, nullptr, false);
    if (!body.is_object()) return BadRequest("metadata must be a JSON object");
    // The log line notes only whether an authorization header came, never its value.
    log(fmt::format("metadata {} session={}{}", JsonStr(body, "subtype"),
                    JsonStr(body, "sessionId"),
                    record.headers.contains("authorization") ? " (bearer)" : ""));
    publishMetadata(JsonStr(body, "sessionId"), body);
    return JsonReply(Json{{"ok", true}});
  }
  if (method == "POST" && path == "/_relay/snapshot") {
    auto body = Json::parse(record.body, nullptr, false);
    if (!body.is_object()) return BadRequest("snapshot must be a JSON object");
    // Creates the entry when needed, so a snapshot can arrive before the start event; such an
    // entry has an empty sessionId until start or end sets it.
    auto& b = m_state.broadcasts[JsonStr(body, "sessionId")];
    b.lastSnapshot = JsonStr(body, "snapshot");
    if (m_verbose) log(fmt::format("snapshot session={}", JsonStr(body, "sessionId")));
    return JsonReply(Json{{"ok", true}});
  }
  if (std::string id = between(path, "/api/lives/sessions/", "/pending-answer");
      !id.empty() && method == "GET") {
    // A scripted pending answer wins and stays until it is scripted away; only without one is
    // takeViewerAnswer consulted, and with neither the reply has a null answer and questionId.
    auto it = m_state.pendingAnswers.find(id);
    if (it != m_state.pendingAnswers.end()) return JsonReply(it->second);
    if (auto answer = takeViewerAnswer(id)) return JsonReply(*answer);
    return JsonReply(Json{{"answer", nullptr}, {"questionId", nullptr}});
  }
  if (method == "GET" && path == "/api/lives/question-vote") {
    std::string tool_use_id = JsonStr(record.query, "toolUseId");
    auto it = m_state.votes.find(tool_use_id);
    // A vote scripted for the exact toolUseId takes precedence over one stored under "*".
    if (it == m_state.votes.end()) it = m_state.votes.find("*");
    // Every poll is counted, and the answer is released once polls exceed afterPolls: afterPolls 2
    // resolves on the third poll and every poll after it, afterPolls 0 on the first.
    if (it != m_state.votes.end() && ++it->second.polls > it->second.afterPolls) {
      log(fmt::format("vote {} -> {}", tool_use_id, it->second.resolvedAnswer.dump()));
      return JsonReply(Json{{"resolvedAnswer", it->second.resolvedAnswer}});
    }
    return JsonReply(
        Json{{"deadline", static_cast<long long>(NowSeconds()) + 31}, {"resolvedAnswer", nullptr}});
  }
  if (method == "POST" && path == "/api/lives/media/upload") {
    // Ids follow the map size, so the third upload becomes media-3.
    std::string id = fmt::format("media-{}", m_state.media.size() + 1);
    std::string file_name = JsonStr(record.query, "fileName");
    m_state.media[id] = Media{JsonStr(record.query, "mimeType"), file_name, record.body};
    log(fmt::format("media upload {} {} ({} bytes)", id, file_name, record.body.size()));
    return JsonReply(Json{{"mediaId", id},
                          {"storedName", id + "-" + file_name},
                          {"url", "http://" + hostFor(request) + "/media/" + id}});
  }
  if (std::string id = between(path, "/api/lives/sessions/", "/workspace-archive");
      !id.empty() && method == "PUT") {
    // Archives are only logged; their bytes are not kept.
    log(fmt::format("workspace archive session={} ({} bytes{})", id, record.body.size(),
                    record.headers.contains("authorization") ? ", with token" : ""));
    return JsonReply(Json{{"ok", true}});
  }
  if (method == "POST" && path == "/api/lives/sync") {
    auto body = Json::parse(record.body, nullptr, false);
    if (!body.is_object() || !body.contains("lines") || !body["lines"].is_array()) {
      return BadRequest("expected {\"sessionId\", \"lines\": [...]}");
    }
    // Counts the records by their "type", the way the service reports what it wrote.
    Json counts = Json::object();
    // Lines that are not strings, or do not parse to an object, count as invalid, and an object
    // without a type counts as unknown; a user record plus the number 5 give
    // {"user":1,"invalid":1}.
    for (const auto& line : body["lines"]) {
      auto parsed =
          line.is_string() ? Json::parse(line.get<std::string>(), nullptr, false) : Json();
      std::string type = parsed.is_object() ? JsonStr(parsed, "type", "unknown") : "invalid";
      counts[type] = counts.value(type, 0) + 1;
    }
    log(fmt::format("sync session={} lines={}", JsonStr(body, "sessionId"), body["lines"].size()));
    return JsonReply(Json{{"counts", counts}, {"ok", true}});
  }
  if (method == "GET" && HasPrefix(path, "/media/")) {
    // substr(7) drops "/media/" and leaves the media id.
    auto it = m_state.media.find(path.substr(7));
    if (it == m_state.media.end()) return NotFound();
    return Reply{200, it->second.data, it->second.mimeType};
  }
  // Drops "/live/" (6 characters) and "/assets/" (8) to leave the page or asset name.
  if (method == "GET" && HasPrefix(path, "/live/")) return viewerPage(path.substr(6));
  if (method == "GET" && HasPrefix(path, "/assets/")) return viewerAsset(path.substr(8));
  if (method == "GET" && path == "/") {
    return Reply{200, "<!DOCTYPE html><title>quorlane-service</title><p>Local service.</p>",
                 "text/html"};
  }
  return NotFound();
}

Reply Server::sessionEvent(const RecordedRequest& record) {
  auto body = Json::parse(record.body, nullptr, false);
  if (!body.is_object()) return BadRequest("session event must be a JSON object");
  std::string session_id = JsonStr(body, "sessionId");
  std::string event = JsonStr(body, "event");
  // Both events need a sessionId, which is checked before the event name.
  if (session_id.empty()) return BadRequest("sessionId is required");
  if (event == "start") {
    auto& b = m_state.broadcasts[session_id];
    b.sessionId = session_id;
    // broadcastId defaults to the session id and also falls back to it when it is given empty.
    b.broadcastId = JsonStr(body, "broadcastId", session_id);
    if (b.broadcastId.empty()) b.broadcastId = session_id;
    // A PIN fixed through startPin wins, otherwise a fresh random one is used; value_or takes its
    // argument eagerly, so randomPin runs in both cases.
    b.pin = m_state.startPin.value_or(randomPin());
    b.started = NowSeconds();
    // Clearing the end time lets a session that ended start again.
    b.ended = 0;
    log(fmt::format("broadcast started: session={} viewer URL http://127.0.0.1:{}/live/{} PIN {}",
                    session_id, m_port, b.broadcastId, b.pin));
    onBroadcastChange(session_id);
    return JsonReply(Json{{"env", m_state.startEnv}, {"ok", true}, {"pin", b.pin}});
  }
  if (event == "end") {
    // An end without a start still creates the entry, with no broadcastId or PIN set.
    auto& b = m_state.broadcasts[session_id];
    b.sessionId = session_id;
    b.ended = NowSeconds();
    log(fmt::format("broadcast ended: session={} conclusion={}", session_id,
                    JsonStr(body, "conclusion", "-")));
    onBroadcastChange(session_id);
    return JsonReply(Json{{"ok", true}});
  }
  return BadRequest("unknown event");
}

Reply Server::inspect(const std::string& path, const Json& query) {
  if (path == "/_inspect/requests") {
    Json out = Json::array();
    // since is a sequence number and only later requests are listed; a missing or non-numeric
    // value reads as 0.
    long long since = std::atoll(JsonStr(query, "since", "0").c_str());
    for (const auto& r : m_state.requests) {
      // Each filter given must equal the recorded field exactly.
      if (query.contains("path") && query["path"] != r.path) continue;
      if (query.contains("method") && query["method"] != r.method) continue;
      if (r.seq <= since) continue;
      out.push_back(ToJson(r));
    }
    return JsonReply(out);
  }
  if (path == "/_inspect/ws") {
    Json out = Json::array();
    for (const auto& [id, r] : m_state.connections) {
      if (query.contains("path") && query["path"] != r.path) continue;
      // Connection ids are compared as decimal text, the form the query carries.
      if (query.contains("id") && query["id"] != std::to_string(id)) continue;
      out.push_back(ToJson(r));
    }
    return JsonReply(out);
  }
  if (path == "/_inspect/metadata") {
    // Metadata records from both routes: HTTP posts and text frames on broadcast sockets.
    Json out = Json::array();
    auto consider = [&](const std::string& text, const char* via, double time) {
      auto value = Json::parse(text, nullptr, false);
      // Only JSON objects whose type is metadata count; other text on these sockets is skipped.
      if (!value.is_object() || JsonStr(value, "type") != "metadata") return;
      if (query.contains("subtype") && query["subtype"] != JsonStr(value, "subtype")) return;
      if (query.contains("sessionId") && query["sessionId"] != JsonStr(value, "sessionId")) {
        return;
      }
      out.push_back(Json{{"record", value}, {"time", time}, {"via", via}});
    };
    // HTTP bodies are gathered before socket frames, and the stable sort by time keeps that order
    // for records with equal times.
    std::vector<std::pair<double, std::pair<std::string, const char*>>> all;
    for (const auto& r : m_state.requests) {
      if (r.path == "/api/lives/metadata") all.push_back({r.time, {r.body, "http"}});
    }
    for (const auto& [id, c] : m_state.connections) {
      if (c.path != "/api/lives/broadcast/ws") continue;
      for (const auto& f : c.frames) {
        if (f.dir == "in" && f.opcode == "text") all.push_back({f.time, {f.data, "ws"}});
      }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [time, item] : all) consider(item.first, item.second, time);
    return JsonReply(out);
  }
  if (path == "/_inspect/broadcasts") {
    Json out = Json::array();
    for (const auto& [id, b] : m_state.broadcasts) {
      out.push_back(Json{{"sessionId", b.sessionId},
                         {"broadcastId", b.broadcastId},
                         {"pin", b.pin},
                         {"started", b.started},
                         {"ended", b.ended},
                         {"lastSnapshot", b.lastSnapshot}});
    }
    return JsonReply(out);
  }
  if (path == "/_inspect/body") {
    // A missing or non-numeric seq reads as 0.
    long long seq = std::atoll(JsonStr(query, "seq", "0").c_str());
    for (const auto& r : m_state.requests) {
      if (r.seq == seq) {
        // The body goes back raw, with the content type it was sent with, or octet-stream when it
        // had none.
        return Reply{200, r.body, JsonStr(r.headers, "content-type", "application/octet-stream")};
      }
    }
    return NotFound();
  }
  return NotFound();
}

Reply Server::script(const std::string& path, const Json& body) {
  if (path == "/_script/reply") {
    ReplyRule rule;
    rule.method = JsonStr(body, "method");
    rule.path = JsonStr(body, "path");
    // Only path is required.
    if (rule.path.empty()) return BadRequest("path is required");
    if (body.contains("query") && body["query"].is_object()) rule.query = body["query"];
    rule.status = static_cast<int>(JsonInt(body, "status", 0));
    if (body.contains("body")) {
      // A body that is not a string is stored as its JSON text.
      rule.body =
          body["body"].is_string() ? body["body"].get<std::string>() : DumpJson(body["body"]);
    }
    rule.contentType = JsonStr(body, "contentType", "application/json");
    rule.delayMs = static_cast<int>(JsonInt(body, "delayMs", 0));
    rule.times = static_cast<int>(JsonInt(body, "times", -1));
    m_state.rules.push_back(rule);
    // Rules are only appended here, so the reply reports the running total.
    return JsonReply(Json{{"ok", true}, {"rules", m_state.rules.size()}});
  }
  if (path == "/_script/pending-answer") {
    std::string session_id = JsonStr(body, "sessionId");
    if (session_id.empty()) return BadRequest("sessionId is required");
    // A missing or null reply clears that session's scripted answer.
    if (!body.contains("reply") || body["reply"].is_null()) {
      m_state.pendingAnswers.erase(session_id);
    } else {
      m_state.pendingAnswers[session_id] = body["reply"];
    }
    return JsonReply(Json{{"ok", true}});
  }
  if (path == "/_script/vote") {
    Vote vote;
    vote.resolvedAnswer = body.contains("resolvedAnswer") ? body["resolvedAnswer"] : Json();
    vote.afterPolls = static_cast<int>(JsonInt(body, "afterPolls", 0));
    // Without toolUseId the vote goes under "*", the fallback for tool uses without their own
    // vote; a new vote replaces any earlier one for the same key, poll count included.
    m_state.votes[JsonStr(body, "toolUseId", "*")] = vote;
    return JsonReply(Json{{"ok", true}});
  }
  if (path == "/_script/start") {
    // Only the fields given change, and startPin then applies to every later start until reset.
    if (body.contains("pin")) m_state.startPin = JsonStr(body, "pin");
    if (body.contains("env")) m_state.startEnv = body["env"];
    return JsonReply(Json{{"ok", true}});
  }
  if (path == "/_script/auth-config") {
    m_state.authConfig = body;
    return JsonReply(Json{{"ok", true}});
  }
  if (path == "/_script/viewers") {
    if (body.contains("count") && body["count"].is_number_integer()) {
      // A missing or non-integer count clears the override.
      m_state.viewers = body["count"].get<int>();
    } else {
      m_state.viewers.reset();
    }
    sendViewerCounts();
    return JsonReply(Json{{"ok", true}});
  }
  if (path == "/_script/ws/send") {
    bool text = true;
    std::string data;
    // The first key present wins, in the order json, text, binary, base64; json and text go out as
    // text frames, binary and base64 as binary frames.
    if (body.contains("json")) {
      data = DumpJson(body["json"]);
    } else if (body.contains("text")) {
      data = JsonStr(body, "text");
    } else if (body.contains("binary")) {
      text = false;
      data = JsonStr(body, "binary");
    } else if (body.contains("base64")) {
      text = false;
      auto decoded = Unbase64(JsonStr(body, "base64"));
      if (!decoded) return BadRequest("base64 does not decode");
      data = *decoded;
    } else {
      return BadRequest("one of json, text, binary or base64 is required");
    }
    // select turns the body into target connection ids, and the reply reports how many were sent
    // to.
    auto ids = select(body);
    for (int id : ids) send(id, text, data);
    return JsonReply(Json{{"sent", ids.size()}});
  }
  if (path == "/_script/ws/close" || path == "/_script/ws/ping") {
    auto ids = select(body);
    for (int id : ids) {
      // Each target's connection record gets the outgoing frame or close details next to the call
      // on its live peer.
      auto& live = m_live[id];
      auto& record = m_state.connections[id];
      if (path == "/_script/ws/ping") {
        record.frames.push_back({"out", "ping", JsonStr(body, "data"), NowSeconds()});
        live.peer->Ping(JsonStr(body, "data"));
      } else if (JsonBool(body, "drop")) {
        record.closedBy = "service";
        live.peer->Drop();
      } else {
        // The code is narrowed to 16 bits for the close frame.
        int code = static_cast<int>(JsonInt(body, "code", 1000));
        record.closedBy = "service";
        record.closeCode = code;
        record.frames.push_back({"out", "close", JsonStr(body, "reason"), NowSeconds()});
        live.peer->Close(static_cast<std::uint16_t>(code), JsonStr(body, "reason"));
      }
    }
    return JsonReply(Json{{"count", ids.size()}});
  }
  if (path == "/_script/reset") {
    m_state.Reset();
    // After the state is cleared, startPin is set from m_fixedPin instead of being left empty.
    m_state.startPin = m_fixedPin;
    return JsonReply(Json{{"ok", true}});
  }
  return NotFound();
}

}  // namespace quorlane::tools::service
