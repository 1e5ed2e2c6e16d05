/*
 * Runs the MCP server's JSON-RPC loop over line-delimited streams. Serve reads one line at a time
 * with ReadLine and hands complete lines to Dispatcher::HandleLine, which parses the request and
 * routes it by method to the catalogue or the tool-call callback. Each reply is written followed
 * by a line feed. A line over kMaxLineBytes is never held whole: RequestIdScanner watches its
 * bytes for a top-level "id", so the oversize request can still be answered with an error. Replies
 * are built as strings by ResultResponse and ErrorResponse, with ids normalised by parseID.
 */
#include "mcp/protocol.hpp"

#include <cstdint>
#include <limits>

#include "core/debug.hpp"
#include "mcp/catalogue.hpp"

namespace quorlane::mcp {

std::optional<JsonrpcRequest> ParseRequest(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return std::nullopt;
  return RequestFromJson(*parsed);
}

// Only the shape is checked: a non-string jsonrpc or method rejects the object, a missing method
// leaves it empty, and id and params are copied in whatever type they have.
std::optional<JsonrpcRequest> RequestFromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  JsonrpcRequest request;
  if (auto it = object.find("jsonrpc"); it != object.end() && !it->is_string()) {
    return std::nullopt;
  }
  if (auto it = object.find("method"); it != object.end()) {
    if (!it->is_string()) return std::nullopt;
    request.method = it->get<std::string>();
  }
  if (auto it = object.find("id"); it != object.end()) request.id = *it;
  if (auto it = object.find("params"); it != object.end()) request.params = *it;
  return request;
}

// Echoable ids are integers within int64 and strings; 9223372036854775808, floats, booleans,
// arrays and objects all become null.
Json parseID(const std::optional<Json>& id) {
  if (!id) return nullptr;
  if (id->is_number_integer()) {
    // Ids are echoed as 64-bit signed integers; a larger one cannot be read as one.
    if (id->is_number_unsigned() &&
        id->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return nullptr;
    }
    return id->get<std::int64_t>();
  }
  if (id->is_string()) return *id;
  return nullptr;
}

std::string ResultResponse(const Json& id, const Json& result) {
  // Concatenated by hand so the keys go out as jsonrpc, id, result; a single Json object would
  // emit its keys sorted.
  return R"({"jsonrpc":"2.0","id":)" + DumpJson(id) + R"(,"result":)" + DumpJson(result) + "}";
}

std::string ErrorResponse(const Json& id, int code, std::string_view message) {
  Json error = {{"code", code}, {"message", std::string(message)}};
  return R"({"jsonrpc":"2.0","id":)" + DumpJson(id) + R"(,"error":)" + DumpJson(error) + "}";
}

namespace {

constexpr std::size_t kMaxKeyBytes = 8;    // longer keys cannot be "id"
constexpr std::size_t kMaxIdBytes = 1024;  // an id this long is not echoed

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// Called when a top-level value ends; the captured text becomes the id only if capturing survived,
// meaning the key was "id" and the value stayed under kMaxIdBytes.
void RequestIdScanner::endValue() {
  if (m_capturing) m_idText = m_value;
  m_capturing = false;
  m_value.clear();
}

// A byte-at-a-time state machine over the top level of one JSON object: it tracks string and
// escape state and nesting depth, reads each key, and after a colon captures the value only when
// the key is "id"; any byte that breaks the expected shape moves to kDone for good.
void RequestIdScanner::Feed(char c) {
  if (m_phase == Phase::kDone) return;
  if (m_capturing) {
    // Blanks between tokens are dropped; an id too long to echo is given up.
    if ((m_inString || !isBlank(c)) && m_value.size() < kMaxIdBytes) {
      m_value.push_back(c);
    } else if (m_value.size() >= kMaxIdBytes) {
      m_capturing = false;
    }
  }
  if (m_inString) {
    if (m_escape) {
      m_escape = false;
    } else if (c == '\\') {
      m_escape = true;
    } else if (c == '"') {
      m_inString = false;
      if (m_inKey) {
        m_inKey = false;
        m_phase = Phase::kColon;
        return;
      }
    }
    // Key bytes stop being kept after nine, so a long key cannot grow without bound and never
    // equals "id".
    if (m_inKey && m_key.size() <= kMaxKeyBytes) m_key.push_back(c);
    return;
  }
  if (isBlank(c)) return;
  // Inside a nested object or array only nesting and strings are tracked, so an inner "id" key is
  // never captured.
  if (m_depth > 1) {
    if (c == '{' || c == '[') ++m_depth;
    if (c == '}' || c == ']') --m_depth;
    if (c == '"') m_inString = true;
    return;
  }
  switch (m_phase) {
    case Phase::kStart:
      m_phase = c == '{' ? Phase::kKey : Phase::kDone;
      m_depth = 1;
      return;
    case Phase::kKey:
      if (c == '"') {
        m_inString = m_inKey = true;
        m_key.clear();
      } else {
        m_phase = Phase::kDone;  // "}" of an empty object, or not JSON
      }
      return;
    case Phase::kColon:
      if (c != ':') {
        m_phase = Phase::kDone;
        return;
      }
      m_phase = Phase::kValue;
      // The colon itself arrives before capturing starts, so only the value's bytes are kept.
      m_capturing = m_key == "id";
      m_value.clear();
      return;
    case Phase::kValue:
    case Phase::kInValue:
      if (m_phase == Phase::kInValue && (c == ',' || c == '}')) {
        // The separator was appended at the top of Feed, because capture runs before this switch.
        if (m_capturing) m_value.pop_back();  // the separator is not part of the value
        endValue();
        m_phase = c == ',' ? Phase::kKey : Phase::kDone;
        return;
      }
      m_phase = Phase::kInValue;
      if (c == '{' || c == '[') ++m_depth;
      if (c == '"') m_inString = true;
      return;
    case Phase::kDone:
      return;
  }
}

std::optional<Json> RequestIdScanner::Id() const {
  if (!m_idText) return std::nullopt;
  auto parsed = ParseJson(*m_idText);
  if (!parsed) return std::nullopt;
  Json id = parseID(*parsed);
  if (id.is_null()) return std::nullopt;
  return id;
}

LineStatus ReadLine(std::streambuf& in, std::string& line, std::size_t max_bytes,
                    RequestIdScanner* scanner) {
  line.clear();
  using Traits = std::streambuf::traits_type;
  for (;;) {
    const int c = in.sbumpc();
    // At end of input a partial last line still counts as a line; only an empty one reports kEnd.
    if (c == Traits::eof()) return line.empty() ? LineStatus::kEnd : LineStatus::kLine;
    if (c == '\n') break;
    // Room must remain for the line feed.
    if (line.size() + 1 >= max_bytes) {
      // Skip the rest of the line without holding it, looking only for its id.
      if (scanner != nullptr) scanner->Feed(line);
      line.clear();
      for (int rest = c; rest != Traits::eof() && rest != '\n'; rest = in.sbumpc()) {
        if (scanner != nullptr) scanner->Feed(static_cast<char>(rest));
      }
      return LineStatus::kTooLong;
    }
    line.push_back(static_cast<char>(c));
  }
  // A CRLF ending is reduced to the bare content.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStatus::kLine;
}

std::optional<std::string> Dispatcher::HandleLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  // A line that is not a request is dropped without a reply: there is no id to answer.
  auto request = ParseRequest(line);
  if (!request) return std::nullopt;
  const std::string& method = request->method;
  // An id that is present but not echoable still counts as a request and is answered with a null
  // id.
  const Json id = parseID(request->id);
  if (method == "initialize") return ResultResponse(id, InitializeResult());
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") return ResultResponse(id, Json{{"tools", mcpToolsList()}});
  // tools/call is delegated to the callback the dispatcher holds, which returns the full reply
  // line itself.
  if (method == "tools/call") return m_toolCall(id, request->params);
  if (method == "prompts/list") return ResultResponse(id, Json{{"prompts", mcpPromptsList()}});
  if (method == "prompts/get") return handleMCPPromptGet(id, request->params);
  // Notifications of any other kind need no answer.
  if (!request->id) return std::nullopt;
  return ErrorResponse(id, kMethodNotFound, "Method not found");
}

void Serve(std::istream& in, std::ostream& out, Dispatcher& dispatcher) {
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return;
  std::string line;
  for (;;) {
    // A fresh scanner per line, so no state from one request carries into the id found for the
    // next.
    RequestIdScanner scanner;
    const LineStatus status = ReadLine(*buffer, line, kMaxLineBytes, &scanner);
    if (status == LineStatus::kEnd) return;
    std::optional<std::string> reply;
    if (status == LineStatus::kTooLong) {
      // A large tool argument must not take every tool away from the agent.
      core::Debugf("[mcp] skipped a request line over {} bytes", kMaxLineBytes);
      // Without a readable id the oversize line gets no reply at all, as HandleLine does with
      // unparsable lines.
      if (auto id = scanner.Id()) {
        reply = ErrorResponse(*id, kInvalidRequest, kLineTooLongMessage);
      }
    } else {
      reply = dispatcher.HandleLine(line);
    }
    if (!reply) continue;
    out << *reply << '\n';
    // Flushed per reply so the client receives each answer while the loop blocks on the next line.
    out.flush();
  }
}

}  // namespace quorlane::mcp
