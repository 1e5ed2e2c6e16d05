#include "mcp/protocol.hpp"

#include <cstdint>
#include <limits>

#include "mcp/catalogue.hpp"

namespace quorlane::mcp {

std::optional<JsonrpcRequest> ParseRequest(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed) return std::nullopt;
  return RequestFromJson(*parsed);
}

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
  return R"({"jsonrpc":"2.0","id":)" + DumpJson(id) + R"(,"result":)" + DumpJson(result) + "}";
}

std::string ErrorResponse(const Json& id, int code, std::string_view message) {
  Json error = {{"code", code}, {"message", std::string(message)}};
  return R"({"jsonrpc":"2.0","id":)" + DumpJson(id) + R"(,"error":)" + DumpJson(error) + "}";
}

LineStatus ReadLine(std::streambuf& in, std::string& line, std::size_t max_bytes) {
  line.clear();
  using Traits = std::streambuf::traits_type;
  for (;;) {
    const int c = in.sbumpc();
    if (c == Traits::eof()) return line.empty() ? LineStatus::kEnd : LineStatus::kLine;
    if (c == '\n') break;
    // Room must remain for the line feed.
    if (line.size() + 1 >= max_bytes) return LineStatus::kTooLong;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStatus::kLine;
}

std::optional<std::string> Dispatcher::HandleLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto parsed = ParseJson(line);
  if (!parsed) return ErrorResponse(nullptr, kParseError, "Parse error");
  auto request = RequestFromJson(*parsed);
  if (!request) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  const std::string& method = request->method;
  const Json id = parseID(request->id);
  if (method == "initialize") return ResultResponse(id, InitializeResult());
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") return ResultResponse(id, Json{{"tools", mcpToolsList()}});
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
  while (ReadLine(*buffer, line) == LineStatus::kLine) {
    auto reply = dispatcher.HandleLine(line);
    if (!reply) continue;
    out << *reply << '\n';
    out.flush();
  }
}

}  // namespace quorlane::mcp
