/*
 * Turns recorded requests and WebSocket records into JSON for the inspection API and holds State's
 * rule lookup and reset. Every payload goes through PutPayload, which uses IsUtf8 to choose
 * between plain text and Base64 from Base64 over OpenSSL's block encoder; Unbase64 is its reverse.
 * TakeRule and Reset work on the lists State keeps.
 */
#include "service/state.hpp"

#include <chrono>

#include <openssl/evp.h>

namespace quorlane::tools::service {

double NowSeconds() {
  using namespace std::chrono;
  // Wall-clock time truncated to milliseconds, as fractional Unix seconds.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

// Each lead byte sets how many continuation bytes (10xxxxxx) must follow; leads C0, C1 and those
// above F4 are rejected, as is a sequence cut off at the end.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    if (c < 0x80) {
      extra = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      extra = 3;
    } else {
      return false;
    }
    // Fewer than extra bytes remain after the lead; for a lone trailing "\xC3", n - i is 1 and
    // extra is 1.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

std::string Base64(std::string_view data) {
  // Four characters per started 3-byte group plus the NUL EVP_EncodeBlock writes; 5 bytes need
  // 4*2+1 = 9, then resize keeps the 8 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  // Only padded input whose length is a multiple of 4 is decoded.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  // "QQ==" decodes to 3 bytes; the two '=' bring it to 1.
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

void PutPayload(Json& out, const std::string& key, const std::string& payload) {
  // The size is always set; a UTF-8 payload that parses as a JSON scalar such as "42" gets no Json
  // member.
  out[key + "Size"] = payload.size();
  if (IsUtf8(payload)) {
    out[key] = payload;
    auto parsed = Json::parse(payload, nullptr, false);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
      out[key + "Json"] = parsed;
    }
  } else {
    out[key + "Base64"] = Base64(payload);
  }
}

Json ToJson(const RecordedRequest& r) {
  Json out{{"seq", r.seq},   {"time", r.time},   {"method", r.method},   {"target", r.target},
           {"path", r.path}, {"query", r.query}, {"headers", r.headers}, {"status", r.replyStatus}};
  PutPayload(out, "body", r.body);
  PutPayload(out, "reply", r.replyBody);
  return out;
}

Json ToJson(const WsRecord& r) {
  Json frames = Json::array();
  for (const auto& f : r.frames) {
    Json frame{{"dir", f.dir}, {"opcode", f.opcode}, {"time", f.time}};
    PutPayload(frame, "data", f.data);
    frames.push_back(std::move(frame));
  }
  return Json{{"id", r.id},       {"path", r.path},           {"target", r.target},
              {"query", r.query}, {"headers", r.headers},     {"opened", r.opened},
              {"open", r.open},   {"closeCode", r.closeCode}, {"closedBy", r.closedBy},
              {"frames", frames}};
}

// Rules are tried in order: an empty method matches any, the path must be equal, and each rule
// query member must be present and equal. A positive times is counted down and the rule erased at
// 0, so times 2 serves two requests; 0 or below is never used up. The copy is taken before erase
// invalidates it.
std::optional<ReplyRule> State::TakeRule(const std::string& method, const std::string& path,
                                         const Json& query) {
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (it->path != path) continue;
    bool match = true;
    for (auto& [key, value] : it->query.items()) {
      if (!query.contains(key) || query[key] != value) match = false;
    }
    if (!match) continue;
    ReplyRule rule = *it;
    if (it->times > 0 && --it->times == 0) rules.erase(it);
    return rule;
  }
  return std::nullopt;
}

// Open connections keep their records, since onFrame and send still write to them, but lose their
// frames; the sequence counter is not reset, so numbers keep rising.
void State::Reset() {
  requests.clear();
  for (auto it = connections.begin(); it != connections.end();) {
    it = it->second.open ? std::next(it) : connections.erase(it);
  }
  for (auto& [id, record] : connections) record.frames.clear();
  rules.clear();
  pendingAnswers.clear();
  votes.clear();
  broadcasts.clear();
  media.clear();
  rooms.clear();
  authConfig = Json{{"authRequired", false}, {"clientId", ""}, {"keycloakUrl", ""}, {"realm", ""}};
  startPin.reset();
  startEnv = Json::object();
  viewers.reset();
}

}  // namespace quorlane::tools::service
