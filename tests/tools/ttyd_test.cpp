// The ttyd stand-in against an independent WebSocket client and curl.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/subprocess.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

// Opens a WebSocket on /ws asking for the given subprotocol; on failure it records a non-fatal
// failure and returns null, so each caller checks the pointer with ASSERT_TRUE.
std::unique_ptr<WsTestClient> connectTty(int port, const std::string& protocol = "tty") {
  WsConnectOptions options;
  options.port = port;
  options.target = "/ws";
  options.protocol = protocol;
  auto client = WsTestClient::Connect(options);
  if (!client) {
    ADD_FAILURE() << client.error().message;
    return nullptr;
  }
  return std::move(*client);
}

// Connects, sends the hello and skips the title and preferences frames.
std::unique_ptr<WsTestClient> startTerminal(int port,
                                            const std::string& hello = R"({"AuthToken":""})") {
  auto client = connectTty(port);
  if (!client) return nullptr;
  client->SendText(hello);
  // Binary frames start with a type byte: '1' is the title and '2' the preferences, which the
  // server sends in that order. Reading up to the preferences frame consumes both, so later reads
  // begin at the child's output.
  auto prefs = client->ReadUntil(
      [](const WsFrame& f) { return f.opcode == WsFrame::Binary && f.payload[0] == '2'; }, 5s);
  // This is EXPECT, not ASSERT, because the helper returns a value; the client is handed back even
  // when no preferences frame came.
  EXPECT_TRUE(prefs) << "no preferences frame";
  return client;
}

// The close frame that ends the connection, skipping output.
std::optional<WsFrame> readClose(WsTestClient& client) {
  return client.ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Close; }, 5s);
}

TEST(TtydTest, HttpRoutes) {
  // The child is `true`, which exits at once; the HTTP routes are served whether or not a terminal
  // runs.
  TtydProcess ttyd({"true"});
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/token", "200", R"({"token": ""})"},
      {"/", "200", "<!DOCTYPE html>"},
      {"/nothing", "404", "Not Found"},
  };
  for (const auto& c : cases) {
    // With -i the response headers are printed too, so the status line and the body can both be
    // found in one string.
    std::string out = Curl({"-i", "http://127.0.0.1:" + std::to_string(ttyd.port()) + c.path});
    EXPECT_NE(out.find("HTTP/1.1 " + c.status), std::string::npos) << c.path << "\n" << out;
    EXPECT_NE(out.find(c.body), std::string::npos) << c.path << "\n" << out;
  }
  // Case has no header field, so the JSON content type of /token is checked with a request of its
  // own.
  std::string token = Curl({"-i", "http://127.0.0.1:" + std::to_string(ttyd.port()) + "/token"});
  EXPECT_NE(token.find("Content-Type: application/json;charset=utf-8"), std::string::npos);
}

TEST(TtydTest, TitlePreferencesThenOutputInOrder) {
  // The -t option becomes a key in the preferences JSON, with 20 parsed as a number, not a string.
  TtydProcess ttyd({"bash", "-c", "echo hello-from-child"}, {"-t", "fontSize=20"});
  auto client = connectTty(ttyd.port());
  ASSERT_TRUE(client);
  // The server must answer the requested subprotocol exactly once.
  EXPECT_EQ(client->headers().count("sec-websocket-protocol"), 1u);
  EXPECT_EQ(client->headers().at("sec-websocket-protocol"), "tty");
  client->SendText(R"({"AuthToken":"","columns":90,"rows":20})");

  std::vector<WsFrame> frames;
  // Frames collects everything up to and including the close. At least three means a title, the
  // preferences and one output frame.
  client->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Close; }, 5s, &frames);
  ASSERT_GE(frames.size(), 3u);
  for (const auto& f : frames) {
    if (f.opcode != WsFrame::Close) {
      EXPECT_EQ(f.opcode, WsFrame::Binary);
    }
  }
  // The title is the command joined by spaces, then the host name in parentheses. Reading at most
  // size-1 bytes into the zeroed buffer keeps the name terminated even if it is cut.
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(frames[0].payload, std::string("1bash -c echo hello-from-child (") + host + ")");
  ASSERT_EQ(frames[1].payload[0], '2');
  auto prefs = ParseJson(frames[1].payload.substr(1));
  ASSERT_TRUE(prefs) << frames[1].payload;
  EXPECT_EQ((*prefs)["fontSize"], 20);
  std::string output;
  // The child's output may come split over several '0' frames, so their payloads are joined
  // without the type byte.
  for (std::size_t i = 2; i < frames.size(); ++i) {
    if (frames[i].opcode == WsFrame::Binary) {
      ASSERT_EQ(frames[i].payload[0], '0');
      output += frames[i].payload.substr(1);
    }
  }
  EXPECT_NE(output.find("hello-from-child"), std::string::npos) << output;
}

// ttyd sends each read of the pty as one whole binary frame; a relay that reads frames one
// by one would lose continuation frames.
TEST(TtydTest, LargeOutputArrivesWholeInUnfragmentedFrames) {
  // 1 << 20 = 1048576 bytes of 'x'. There is no newline in it, so the pty adds no carriage returns
  // and the byte count must match exactly.
  constexpr std::size_t kBytes = 1 << 20;
  TtydProcess ttyd({"bash", "-c", "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x"});
  auto client = startTerminal(ttyd.port());
  ASSERT_TRUE(client);
  std::vector<WsFrame> frames;
  // This gets a longer timeout than the other tests, to carry a whole mebibyte.
  client->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Close; }, 20s, &frames);
  std::size_t output = 0;
  for (const auto& f : frames) {
    ASSERT_NE(f.opcode, WsFrame::Continuation);
    // The type byte is subtracted from each output frame, so a lost or repeated chunk changes the
    // total.
    if (f.opcode == WsFrame::Binary && f.payload[0] == '0') output += f.payload.size() - 1;
  }
  EXPECT_EQ(output, kBytes);
}

// stty size prints rows first: columns 132 and rows 43 give "43 132". A hello without a size falls
// back to 24 rows and 80 columns.
TEST(TtydTest, InitialSizeFromHello) {
  struct Case {
    std::string hello;
    std::string size;
  };
  const std::vector<Case> cases = {
      {R"({"AuthToken":"","columns":132,"rows":43})", "43 132"},
      {R"({"AuthToken":""})", "24 80"},
  };
  // One server is used for both cases, since each connection gets a fresh child that reads its own
  // size.
  TtydProcess ttyd({"bash", "-c", "echo size=$(stty size)"});
  for (const auto& c : cases) {
    auto client = startTerminal(ttyd.port(), c.hello);
    ASSERT_TRUE(client);
    std::string out = client->ReadOutputUntil("size=" + c.size, 5s);
    EXPECT_NE(out.find("size=" + c.size), std::string::npos) << c.hello << " -> " << out;
  }
}

TEST(TtydTest, ResizeReachesChildAndMissingKeyKeepsValue) {
  // The child prints its size each time a line arrives.
  TtydProcess ttyd({"bash", "-c", "echo ready; while read x; do echo size=$(stty size); done"},
                   {"-W"});
  auto client = startTerminal(ttyd.port(), R"({"columns":80,"rows":24})");
  ASSERT_TRUE(client);
  ASSERT_NE(client->ReadOutputUntil("ready", 5s).find("ready"), std::string::npos);

  // A '1' message carries the new size as JSON. It is sent as text here and as binary below, so
  // both opcodes must be accepted. The "0\r" input that follows makes the child print its size.
  client->SendText(R"(1{"columns":120,"rows":40})");
  client->SendText("0\r");
  EXPECT_NE(client->ReadOutputUntil("size=40 120", 5s).find("size=40 120"), std::string::npos);

  // Only rows are given, so columns stay 120 from the previous resize: 33 rows, 120 columns.
  client->SendBinary(R"(1{"rows":33})");
  client->SendBinary("0\r");
  EXPECT_NE(client->ReadOutputUntil("size=33 120", 5s).find("size=33 120"), std::string::npos);
}

TEST(TtydTest, InputReachesChildOnlyWhenWritable) {
  struct Case {
    std::vector<std::string> options;
    bool delivered;
  };
  const std::vector<Case> cases = {{{"-W"}, true}, {{"--writable"}, true}, {{}, false}};
  for (const auto& c : cases) {
    // With echo off, the typed text does not come back as output, and the output holds only what
    // the script prints.
    TtydProcess ttyd({"bash", "-c", "stty -echo; echo ready; read line; echo got:$line"},
                     c.options);
    auto client = startTerminal(ttyd.port());
    ASSERT_TRUE(client);
    ASSERT_NE(client->ReadOutputUntil("ready", 5s).find("ready"), std::string::npos);
    client->SendText("0typed\r");
    // When no delivery is expected, the wait is cut to 700ms, because the negative case always
    // runs to its timeout.
    std::string out = client->ReadOutputUntil("got:typed", c.delivered ? 5s : 700ms);
    EXPECT_EQ(out.find("got:typed") != std::string::npos, c.delivered)
        << "options: " << c.options.size() << " output: " << out;
  }
}

TEST(TtydTest, CloseCodeFollowsExitStatus) {
  struct Case {
    std::string script;
    int code;
  };
  // A clean exit 0 closes with 1000. A non-zero exit status and death by signal both close with
  // 1006.
  const std::vector<Case> cases = {
      {"echo bye; exit 0", 1000},
      {"echo bye; exit 3", 1006},
      {"echo bye; kill -9 $$", 1006},
  };
  for (const auto& c : cases) {
    TtydProcess ttyd({"bash", "-c", c.script});
    auto client = startTerminal(ttyd.port());
    ASSERT_TRUE(client);
    std::vector<WsFrame> frames;
    auto close =
        client->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Close; }, 5s, &frames);
    ASSERT_TRUE(close) << c.script;
    EXPECT_EQ(close->close_code(), c.code) << c.script;
    std::string output;
    for (const auto& f : frames) {
      if (f.opcode == WsFrame::Binary && f.payload[0] == '0') output += f.payload.substr(1);
    }
    // Output written just before the exit still arrives, ahead of the close.
    EXPECT_NE(output.find("bye"), std::string::npos) << c.script;
  }
}

TEST(TtydTest, ServesNewClientsAfterAChildExited) {
  // Each child exits after 0.2s. The second connection, made after the first closed, must still be
  // served by a new child.
  TtydProcess ttyd({"bash", "-c", "echo pid=$$; sleep 0.2"});
  std::set<std::string> pids;
  for (int i = 0; i < 2; ++i) {
    auto client = startTerminal(ttyd.port());
    ASSERT_TRUE(client);
    std::string out = client->ReadOutputUntil("\n", 5s);
    ASSERT_NE(out.find("pid="), std::string::npos) << out;
    // The pty ends lines with CR LF, so the pid is cut at the first CR or LF. Two distinct entries
    // in the set prove two processes.
    pids.insert(out.substr(out.find("pid="),
                           out.find_first_of("\r\n", out.find("pid=")) - out.find("pid=")));
    auto close = readClose(*client);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->close_code(), 1000);
  }
  EXPECT_EQ(pids.size(), 2u);
}

TEST(TtydTest, EachConnectionGetsItsOwnChild) {
  // The sleep keeps the first child alive while the second connects, so different pids show
  // separate children running at the same time.
  TtydProcess ttyd({"bash", "-c", "echo pid=$$; sleep 5"});
  auto first = startTerminal(ttyd.port());
  auto second = startTerminal(ttyd.port());
  ASSERT_TRUE(first && second);
  std::string a = first->ReadOutputUntil("\n", 5s);
  std::string b = second->ReadOutputUntil("\n", 5s);
  ASSERT_NE(a.find("pid="), std::string::npos);
  ASSERT_NE(b.find("pid="), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(TtydTest, ChildGetsSigHupWhenClientLeaves) {
  TempDir dir;
  std::string marker = dir.file("hup");
  struct Case {
    std::string name;
    bool clean_close;
  };
  // A dropped TCP connection without a close frame, and a clean close, must both hang up the
  // child.
  for (const Case& c : {Case{"tcp-drop", false}, Case{"close-frame", true}}) {
    // Each case gets its own marker file, so the first case's file cannot satisfy the second.
    std::string file = marker + "-" + c.name;
    TtydProcess ttyd({"bash", "-c",
                      "trap 'echo hup > " + file +
                          "; exit 0' HUP; echo ready; "
                          "while :; do sleep 0.05; done"});
    auto client = startTerminal(ttyd.port());
    ASSERT_TRUE(client);
    ASSERT_NE(client->ReadOutputUntil("ready", 5s).find("ready"), std::string::npos);
    if (c.clean_close) {
      client->SendClose(1000);
      // After sending close 1000, the client waits up to 2s for the server's close before dropping
      // the socket.
      client->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Close; }, 2s);
    }
    client->Disconnect();
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(file) == "hup\n"; }, 5s)) << c.name;
  }
}

TEST(TtydTest, AnswersPingsAndIgnoresUnknownTypes) {
  TtydProcess ttyd({"bash", "-c", "echo ready; sleep 5"});
  auto client = startTerminal(ttyd.port());
  ASSERT_TRUE(client);
  // An unknown type '9' and a second hello are ignored. The pong below shows the connection stayed
  // open after them.
  client->SendText("9whatever");
  client->SendText(R"({"AuthToken":"again"})");
  client->SendPing("are-you-there");
  auto pong = client->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Pong; }, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "are-you-there");
}

TEST(TtydTest, MessageBeforeHelloDropsConnection) {
  TtydProcess ttyd({"bash", "-c", "echo should-not-run"});
  auto client = connectTty(ttyd.port());
  ASSERT_TRUE(client);
  client->SendText("0ls\r");
  std::vector<WsFrame> frames;
  // The read stops at the first frame for which ended() holds. No binary frame may come before it,
  // so there is no title, preferences or output.
  auto end = client->ReadUntil([](const WsFrame& f) { return f.ended(); }, 5s, &frames);
  EXPECT_TRUE(end);
  for (const auto& f : frames) EXPECT_NE(f.opcode, WsFrame::Binary) << f.payload;
}

TEST(TtydTest, SigTermStopsServerAndHangsUpChildren) {
  TempDir dir;
  std::string file = dir.file("hup");
  TtydProcess ttyd({"bash", "-c",
                    "trap 'echo hup > " + file +
                        "; exit 0' HUP; echo ready; "
                        "while :; do sleep 0.05; done"});
  auto client = startTerminal(ttyd.port());
  ASSERT_TRUE(client);
  ASSERT_NE(client->ReadOutputUntil("ready", 5s).find("ready"), std::string::npos);
  // SIGTERM must make the server exit with status 0 within 3000ms. The child's trap then shows it
  // was sent SIGHUP.
  auto status = ttyd.process().Stop(SIGTERM, 3000ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(file) == "hup\n"; }, 5s));
}

TEST(TtydTest, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-p", "7681"}, "missing start command"},
      {{"-p", "notaport", "bash"}, "invalid port"},
      {{"--bogus", "bash"}, "unknown option"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.argv = {TtydPath()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.timeout = 5s;
    // Each case runs the binary directly with a 5s timeout, and must exit with status 1 and name
    // the problem on stderr.
    auto result = quorlane::Run(options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1) << c.message;
    EXPECT_NE(result->err.find(c.message), std::string::npos) << result->err;
  }
}

}  // namespace
}  // namespace quorlane::testing
