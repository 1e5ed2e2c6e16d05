#pragma once
// The MCP server's JSON-RPC 2.0 line protocol: one request per line on standard input, one
// reply per line on standard output, in request order. Lines that are not request objects
// get a JSON-RPC error with a null id, so a client never waits for an answer that cannot
// come; a line over 1 MiB ends the server.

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

// Reads one line (without its line feed or a carriage return before it) into line.
LineStatus ReadLine(std::streambuf& in, std::string& line, std::size_t max_bytes = kMaxLineBytes);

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

// Reads requests from in until it ends (or a line is too long) and writes each reply,
// flushed, to out.
void Serve(std::istream& in, std::ostream& out, Dispatcher& dispatcher);

}  // namespace quorlane::mcp
