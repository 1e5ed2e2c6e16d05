// Arbitrary standard input through the MCP serve loop: line splitting, request parsing, the
// id scanner of over-long lines, id echo, dispatch, prompts and the argument decoding of the tools.
// The tool handler decodes the arguments as the real tools do but runs nothing outside the process.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

using namespace quorlane;
using namespace quorlane::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Dispatcher dispatcher([](const Json& id, const std::optional<Json>& params) {
    if (!params || !params->is_object()) return ErrorResponse(id, kInvalidParams, "Invalid params");
    const Json* arguments = nullptr;
    if (auto it = params->find("arguments"); it != params->end()) arguments = &*it;
    ToolArgs args(arguments, {{"session_id", ToolArgs::Kind::kString},
                              {"insecure", ToolArgs::Kind::kBool},
                              {"clearContext", ToolArgs::Kind::kBool}});
    ToolResult result{args.Str("session_id"),
                      args.OptBool("insecure").value_or(args.Bool("clearContext"))};
    return ResultResponse(id, ToolResultJson(result));
  });
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out;
  Serve(in, out, dispatcher);
  // Every reply is one line of JSON.
  // The id scanner used for over-long lines sees any bytes and echoes only what a reply may.
  RequestIdScanner scanner;
  scanner.Feed(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto id = scanner.Id(); id && !id->is_number_integer() && !id->is_string()) {
    __builtin_trap();
  }
  std::istringstream replies(out.str());
  std::string line;
  while (std::getline(replies, line)) {
    if (!ParseJson(line)) __builtin_trap();
  }
  return 0;
}
