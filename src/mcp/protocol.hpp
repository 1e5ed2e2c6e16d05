#pragma once
// The MCP server's JSON-RPC 2.0 line protocol: one request per line on standard input, one
// reply per line on standard output, in request order. Lines that are not request objects
// are skipped without a reply. A line over 1 MiB is skipped too, answered with an error when
// its id can be read, and the server keeps serving.

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace quorlane::mcp {

// A line together with its line feed may take at most this many bytes.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr const char* kLineTooLongMessage = "Request too large: a line may hold 1 MiB";

struct JsonrpcRequest {
  std::optional<Json> id;  // absent for notifications
  std::string method;
  std::optional<Json> params;  // absent when the request has none
};

// Reads a request object; none for text that is not one ("method" and "jsonrpc", when
// present, must be strings).
std::optional<JsonrpcRequest> ParseRequest(std::string_view line);
std::optional<JsonrpcRequest> RequestFromJson(const Json& object);

// The id echoed in a reply: the request's id when it is an integer or a string, else null.
Json parseID(const std::optional<Json>& id);

// One reply line (without the line feed), members in the order jsonrpc, id, result, error.
std::string ResultResponse(const Json& id, const Json& result);
std::string ErrorResponse(const Json& id, int code, std::string_view message);

enum class LineStatus { kLine, kEnd, kTooLong };

// Finds the top-level "id" of a request object fed one byte at a time, without holding the
// text: an over-long line can still be answered. Clients often write the id last, after
// large params.
class RequestIdScanner {
 public:
  void Feed(char c);
  void Feed(std::string_view text) {
    for (const char c : text) Feed(c);
  }
  // The id as a reply echoes it (parseID), or none when no top-level id was read.
  std::optional<Json> Id() const;

 private:
  enum class Phase { kStart, kKey, kColon, kValue, kInValue, kDone };
  void endValue();

  Phase m_phase = Phase::kStart;
  int m_depth = 0;
  bool m_inString = false;
  bool m_escape = false;
  bool m_inKey = false;
  bool m_capturing = false;  // inside the value of the key "id"
  std::string m_key;
  std::string m_value;
  std::optional<std::string> m_idText;
};

// Reads one line (without its line feed or a carriage return before it) into line. A line
// longer than max_bytes is consumed to its end and reported as kTooLong; the scanner, when
// given, then holds its id.
LineStatus ReadLine(std::streambuf& in, std::string& line, std::size_t max_bytes = kMaxLineBytes,
                    RequestIdScanner* scanner = nullptr);

// Answers one "tools/call": (request id, params) → the reply line.
using ToolCallFn = std::function<std::string(const Json& id, const std::optional<Json>& params)>;

// The dispatcher behind the serve loop; the tool handler is given so tests and fuzzing can
// run the protocol without touching git, tmux or the control socket.
class Dispatcher {
 public:
  explicit Dispatcher(ToolCallFn tool_call) : m_toolCall(std::move(tool_call)) {}

  // The reply line for one input line, or none when nothing is to be written.
  std::optional<std::string> HandleLine(std::string_view line);

 private:
  ToolCallFn m_toolCall;
};

// Reads requests from in until it ends and writes each reply, flushed, to out.
void Serve(std::istream& in, std::ostream& out, Dispatcher& dispatcher);

}  // namespace quorlane::mcp
