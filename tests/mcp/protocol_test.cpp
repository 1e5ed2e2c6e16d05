#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mcp/catalogue.hpp"

namespace quorlane::mcp {
namespace {

// A dispatcher whose tool handler records its calls and answers with a fixed result.
class ProtocolTest : public ::testing::Test {
 protected:
  Dispatcher dispatcher{[this](const Json& id, const std::optional<Json>& params) {
    calls.push_back(params ? DumpJson(*params) : "<none>");
    return ResultResponse(id, Json{{"called", true}});
  }};
  std::vector<std::string> calls;

  // Runs the serve loop over input and returns what it wrote.
  std::string serve(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    Serve(in, out, dispatcher);
    return out.str();
  }
};

const char* kInitialize =
    R"({"capabilities":{"prompts":{},"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"quorlane","version":"0.1.0"}})";

struct LineCase {
  std::string line;
  std::string reply;  // "" when nothing may be written
};

TEST_F(ProtocolTest, AnswersEachMethodByteForByte) {
  const std::vector<LineCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + kInitialize + "}"},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":[1]})",
       std::string(R"({"jsonrpc":"2.0","id":"a","result":)") + kInitialize + "}"},
      // Initialisation is answered without an id too, with a null one.
      {R"({"method":"initialize"})",
       std::string(R"({"jsonrpc":"2.0","id":null,"result":)") + kInitialize + "}"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
      // Ids that are neither integers nor strings are echoed as null.
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":-3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-3,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":"<&>","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"\u003c\u0026\u003e","error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"prompts":[{"description":"Restart Claude Code in the broadcast tmux session","name":"restart"},{"description":"Get current broadcast status","name":"status"},{"description":"Stop the broadcast","name":"stop"}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"status"}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"description":"Get current broadcast status.","messages":[{"content":{"text":"Use the get_broadcast_status tool from the quorlane MCP server to Get current broadcast status.","type":"text"},"role":"user"}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"restart","arguments":{"a":"b"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"description":"Restart Claude Code in the broadcast tmux session.","messages":[{"content":{"text":"Use the restart_claude tool from the quorlane MCP server to Restart Claude Code in the broadcast tmux session.","type":"text"},"role":"user"}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Unknown prompt: nope"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"stop","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"called":true}})"},
      // Lines that are not requests are skipped without a reply.
      {"garbage", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"} trailing)", ""},
      {"[1,2]", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", ""},
      {R"({"jsonrpc":2,"id":1,"method":"initialize"})", ""},
  };
  for (const auto& c : cases) {
    auto reply = dispatcher.HandleLine(c.line);
    if (c.reply.empty()) {
      EXPECT_FALSE(reply) << c.line << " -> " << *reply;
    } else {
      ASSERT_TRUE(reply) << c.line;
      EXPECT_EQ(*reply, c.reply) << c.line;
    }
  }
}

TEST_F(ProtocolTest, ToolsListHasTheTenToolsInOrder) {
  auto reply = dispatcher.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(reply);
  auto parsed = ParseJson(*reply);
  ASSERT_TRUE(parsed);
  std::vector<std::string> names;
  for (const auto& tool : (*parsed)["result"]["tools"]) {
    names.push_back(tool["name"].get<std::string>());
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "restart_claude", "get_broadcast_status", "stop_broadcast", "share_image",
                       "share_media", "list_sessions", "select_session", "change_broadcast_url",
                       "configure_otel", "debug_env"}));
  const Json& tools = (*parsed)["result"]["tools"];
  EXPECT_EQ(tools[8]["inputSchema"]["properties"]["insecure"]["default"], true);
  EXPECT_EQ(tools[8]["inputSchema"]["required"], Json::array({"endpoint"}));
  EXPECT_FALSE(tools[2]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["conclusion"]["enum"],
            Json::array({"success", "failure", "cancelled"}));
}

TEST_F(ProtocolTest, LoopAnswersInOrderAndLosesNothingAfterBrokenLines) {
  const std::string out = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "{not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"a\"}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      // The last line may lack its line feed.
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}");
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not "
            "found\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"called\":true}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"Method not "
            "found\"}}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{R"({"name":"a"})"}));
}

TEST_F(ProtocolTest, ParamsReachTheToolHandlerAsGiven) {
  serve(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":null})"
        "\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"<none>", "null"}));
}

// A ping line of the given length whose padding lies in params, with the id before or after.
std::string paddedPing(const std::string& id, size_t total_with_newline, bool id_last) {
  const std::string head =
      id_last ? R"({"jsonrpc":"2.0","method":"ping","params":{"a":")"
              : R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":")";
  const std::string tail = id_last ? R"("},"id":)" + id + "}" : "\"}";
  std::string line = head;
  line.append(total_with_newline - 1 - head.size() - tail.size(), 'x');
  return line + tail + "\n";
}

// A line with its line feed may take 1 MiB. A longer one is skipped, answered when its id can
// be read (wherever it stands), and the lines after it are served.
TEST_F(ProtocolTest, LineOverOneMebibyteIsSkippedAndServingGoesOn) {
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  const std::string not_found =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"
      "\n";
  auto too_large = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"error":{"code":-32600,"message":"Request too large: a line may hold 1 MiB"}})"
           "\n";
  };
  const std::string fits = serve(paddedPing("1", kMaxLineBytes, false) + ping);
  EXPECT_EQ(std::count(fits.begin(), fits.end(), '\n'), 2) << fits.substr(0, 200);
  EXPECT_EQ(fits.substr(fits.size() - not_found.size()), not_found);

  EXPECT_EQ(serve(paddedPing("1", kMaxLineBytes + 1, false) + ping), too_large("1") + not_found);
  EXPECT_EQ(serve(paddedPing(R"("a\"b")", 3 * kMaxLineBytes, true) + ping),
            too_large(R"("a\"b")") + not_found);
  // A notification, or an id that is neither integer nor string, gets no answer.
  EXPECT_EQ(serve(paddedPing("null", kMaxLineBytes + 1, true) + ping), not_found);
  EXPECT_EQ(serve(paddedPing("[1]", kMaxLineBytes + 1, false) + ping), not_found);
  // Cut off by the end of input: nothing is lost before it, nothing is invented.
  const std::string cut = paddedPing("5", 2 * kMaxLineBytes, true);
  EXPECT_EQ(serve(ping + cut.substr(0, cut.size() - 10)), not_found);
}

TEST(RequestIdScannerTest, FindsOnlyTheTopLevelId) {
  struct Case {
    std::string text;
    std::optional<Json> want;
  };
  const std::vector<Case> cases = {
      {R"({"id":7})", Json(7)},
      {R"( { "method" : "x" , "id" : "a,}b" } )", Json("a,}b")},
      {R"({"params":{"id":1,"a":[{"id":2}]},"s":"\"id\":3","id":-4})", Json(-4)},
      {R"({"params":{"id":1}})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":{"x":1}})", std::nullopt},
      {R"({"idx":1})", std::nullopt},
      {R"(["id",1])", std::nullopt},
      {R"({"id":1,"id":2})", Json(2)},
      {R"({"id":")" + std::string(2000, 'z') + R"("})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    RequestIdScanner scanner;
    scanner.Feed(c.text);
    EXPECT_EQ(scanner.Id(), c.want) << c.text.substr(0, 80);
  }
}

TEST(ReadLineTest, SplitsAndReportsTheEnd) {
  std::istringstream in("a\r\nb\n\nc");
  std::string line;
  std::vector<std::string> lines;
  LineStatus status;
  while ((status = ReadLine(*in.rdbuf(), line)) == LineStatus::kLine) lines.push_back(line);
  EXPECT_EQ(status, LineStatus::kEnd);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace quorlane::mcp
