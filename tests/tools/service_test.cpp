// quorlane-service against curl and an independent WebSocket client.

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_test_client.hpp"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

// Returns null after recording a non-fatal failure with the connect error, so each caller follows
// up with ASSERT_TRUE on the pointer to stop the test itself.
std::unique_ptr<WsTestClient> connectWs(const ServiceProcess& service, const std::string& target) {
  WsConnectOptions options;
  options.port = service.port();
  options.target = target;
  auto client = WsTestClient::Connect(options);
  if (!client) {
    ADD_FAILURE() << client.error().message;
    return nullptr;
  }
  return std::move(*client);
}

// Waits at most 5 seconds for a frame with this opcode and returns an empty optional when none
// arrives, which callers check with ASSERT_TRUE before reading the payload.
std::optional<WsFrame> readOp(WsTestClient& client, int opcode) {
  return client.ReadUntil([opcode](const WsFrame& f) { return f.opcode == opcode; }, 5s);
}

// A reply that does not parse is recorded as a failed expectation, and a default Json is returned
// so the test keeps running and its field checks report the mismatch.
Json curlJson(const std::vector<std::string>& args) {
  auto parsed = ParseJson(Curl(args));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? *parsed : Json();
}

// The service is not scripted yet, so the first start gets a PIN the service picks itself; only
// its length of six is checked.
TEST(ServiceTest, StartEventRepliesWithScriptedPinAndEnv) {
  ServiceProcess service;
  std::string url = service.url("/api/lives/session-event");
  Json start{{"sessionId", "ab12cd34"},
             {"broadcastId", "b1"},
             {"event", "start"},
             {"attributes", Json::object()}};

  Json first = curlJson({"-X", "POST", "--data-binary", start.dump(), url});
  ASSERT_TRUE(first["pin"].is_string());
  EXPECT_EQ(first["pin"].get<std::string>().size(), 6u);
  EXPECT_TRUE(first["env"].is_object());

  // The script applies only to replies sent after it, so the same start body now returns the
  // scripted PIN and env.
  service.Script("start", {{"pin", "4321"}, {"env", {{"FOO", "http://localhost:4318/x"}}}});
  Json second = curlJson({"-X", "POST", "--data-binary", start.dump(), url});
  EXPECT_EQ(second["pin"], "4321");
  EXPECT_EQ(second["env"]["FOO"], "http://localhost:4318/x");
  EXPECT_EQ(second["ok"], true);

  // The end event carries only the session id; the inspected record shows it still reaches
  // broadcast b1, which was started under ab12cd34.
  Json end = curlJson({"-X", "POST", "--data-binary",
                       Json{{"sessionId", "ab12cd34"}, {"event", "end"}}.dump(), url});
  EXPECT_EQ(end["ok"], true);
  // Two starts with the same ids must leave a single broadcast record, not two.
  Json broadcasts = service.Get("/_inspect/broadcasts");
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0]["broadcastId"], "b1");
  EXPECT_GT(broadcasts[0]["ended"].get<double>(), 0);
  // The service's log must name the viewer page path of the started broadcast.
  EXPECT_NE(service.Log().find("/live/b1"), std::string::npos) << service.Log();
}

TEST(ServiceTest, RoutesAnswerWhatClientsRelyOn) {
  ServiceProcess service;
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string status;
    // keys lists only members that must be present; their values are not checked, so extra members
    // in a reply are fine.
    std::vector<std::string> keys;  // members the reply must have
  };
  // The table covers success and error replies alike; the 400 and 404 rows still require a JSON
  // body with an error member.
  const std::vector<Case> cases = {
      {"GET",
       "/api/lives/auth-config",
       "",
       "200",
       {"authRequired", "keycloakUrl", "realm", "clientId"}},
      {"POST",
       "/api/lives/metadata",
       R"({"sessionId":"s","type":"metadata","subtype":"x"})",
       "200",
       {"ok"}},
      {"POST", "/_relay/snapshot", R"({"sessionId":"s","snapshot":"screen"})", "200", {"ok"}},
      {"GET", "/api/lives/sessions/s/pending-answer", "", "200", {"questionId", "answer"}},
      {"GET", "/api/lives/question-vote?sessionId=s&toolUseId=t", "", "200", {"resolvedAnswer"}},
      {"POST",
       "/api/lives/media/upload?sessionId=s&mimeType=video%2Fmp4&fileName=my+shot.mp4",
       "bytes",
       "200",
       {"mediaId", "url"}},
      {"PUT", "/api/lives/sessions/s/workspace-archive", "PK", "200", {"ok"}},
      {"POST",
       "/api/lives/sync",
       R"({"sessionId":"s","lines":["{\"type\":\"user\"}"]})",
       "200",
       {"counts"}},
      {"POST", "/api/lives/metadata", "not json", "400", {"error"}},
      {"POST", "/api/lives/session-event", R"({"event":"start"})", "400", {"error"}},
      {"POST", "/api/lives/sync", R"({"sessionId":"s"})", "400", {"error"}},
      {"GET", "/api/lives/nothing", "", "404", {"error"}},
  };
  // Each case is one curl run, so a failing case is reported with its method and path and the loop
  // goes on to the next.
  for (const auto& c : cases) {
    // The -w format appends a newline and the status code after the body, so the status is always
    // the text after the last newline.
    std::vector<std::string> args = {"-X", c.method, "-w", "\n%{http_code}"};
    // Body-less cases send no --data-binary, so the GET rows go out without a request body.
    if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
    args.push_back(service.url(c.path));
    std::string out = Curl(args);
    // rfind picks the newline that -w added even when the body has newlines of its own; everything
    // before it is the reply body.
    auto cut = out.rfind('\n');
    EXPECT_EQ(out.substr(cut + 1), c.status) << c.method << " " << c.path;
    auto reply = ParseJson(out.substr(0, cut));
    ASSERT_TRUE(reply) << c.path << ": " << out;
    for (const auto& key : c.keys) EXPECT_TRUE(reply->contains(key)) << c.path << " " << key;
  }
  // Both metadata rows count, the 200 and the "not json" 400, so rejected requests are recorded
  // too.
  EXPECT_EQ(service.Requests("/api/lives/metadata").size(), 2u);
}

TEST(ServiceTest, RecordsRequestsButLogsNoSecrets) {
  ServiceProcess service;
  // The bearer token is sent to show that the request record keeps it while the log does not.
  Curl({"-X", "POST", "-H", "Authorization: Bearer sekrit-token", "-H",
        "Content-Type: application/json", "--data-binary",
        R"({"sessionId":"s1","type":"metadata","subtype":"prompt","prompt":"a<b"})",
        service.url("/api/lives/metadata")});
  Json requests = service.Requests("/api/lives/metadata");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  // Header names are recorded in lower case whatever case curl sent them in.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer sekrit-token");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The JSON body is kept parsed, and the "<" in the prompt comes back as sent.
  EXPECT_EQ(requests[0]["bodyJson"]["prompt"], "a<b");
  EXPECT_EQ(requests[0]["status"], 200);
  std::string log = service.Log();
  // The log line is built from the subtype and session id of the posted record.
  EXPECT_NE(log.find("metadata prompt session=s1"), std::string::npos) << log;
  EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
}

TEST(ServiceTest, UploadsAndArchivesKeepTheirBytes) {
  ServiceProcess service;
  TempDir dir;
  // The explicit length 12 covers the 11 written bytes plus the literal's closing zero byte, so
  // the string keeps the embedded \x00 and everything after it.
  std::string binary("PK\x03\x04\x00\xff\xfe zip", 12);
  {
    std::FILE* f = std::fopen(dir.file("a.zip").c_str(), "wb");
    std::fwrite(binary.data(), 1, binary.size(), f);
    std::fclose(f);
  }
  // The "@" prefix makes curl send the file's bytes, and --data-binary sends them unchanged.
  Curl({"-X", "PUT", "-H", "Content-Type: application/zip", "--data-binary",
        "@" + dir.file("a.zip"), service.url("/api/lives/sessions/s1/workspace-archive")});
  Json archive = service.Requests("/api/lives/sessions/s1/workspace-archive");
  ASSERT_EQ(archive.size(), 1u);
  // Non-text bodies are recorded in base64; the raw bytes are then fetched back through the
  // record's seq.
  EXPECT_TRUE(archive[0].contains("bodyBase64"));
  std::string seq = std::to_string(archive[0]["seq"].get<int>());
  // The inspect endpoint must return exactly the 12 bytes that were uploaded.
  EXPECT_EQ(Curl({service.url("/_inspect/body?seq=" + seq)}), binary);

  // The same zip bytes are uploaded as a PNG; the media route stores them whatever the content
  // type says.
  Json upload = curlJson({"-X", "POST", "-H", "Content-Type: image/png", "--data-binary",
                          "@" + dir.file("a.zip"),
                          service.url("/api/lives/media/upload?sessionId=s1&mimeType=image%2Fpng"
                                      "&fileName=my+shot.png")});
  ASSERT_TRUE(upload["url"].is_string());
  // The url in the upload reply is fetched directly and must serve the stored bytes unchanged.
  EXPECT_EQ(Curl({upload["url"].get<std::string>()}), binary);
  Json recorded = service.Requests("/api/lives/media/upload");
  // The query is recorded decoded: "+" becomes a space and "%2F" a slash.
  EXPECT_EQ(recorded[0]["query"]["fileName"], "my shot.png");
  EXPECT_EQ(recorded[0]["query"]["mimeType"], "image/png");
}

TEST(ServiceTest, SyncCountsRecordsByType) {
  ServiceProcess service;
  // Each entry of lines is itself a JSON text, and "not json" is an entry that fails to parse.
  Json body{{"sessionId", "s"},
            {"lines",
             {R"({"type":"user"})", R"({"type":"assistant"})", R"({"type":"user"})", "not json"}}};
  Json reply =
      curlJson({"-X", "POST", "--data-binary", body.dump(), service.url("/api/lives/sync")});
  // Counting is per type value: two user lines give 2, and the unparsable line is counted under
  // invalid instead of being dropped.
  EXPECT_EQ(reply["counts"]["user"], 2);
  EXPECT_EQ(reply["counts"]["assistant"], 1);
  EXPECT_EQ(reply["counts"]["invalid"], 1);
}

TEST(ServiceTest, ScriptedRepliesOverrideStatusBodyAndDelay) {
  ServiceProcess service;
  // times 1 limits this override to a single matching request, after which the route answers
  // normally again.
  service.Script("reply", {{"method", "GET"},
                           {"path", "/api/lives/auth-config"},
                           {"status", 503},
                           {"body", "down"},
                           {"contentType", "text/plain"},
                           {"times", 1}});
  // This script matches only the slow toolUseId and adds delay without changing the reply, so
  // other ids stay fast.
  service.Script(
      "reply",
      {{"path", "/api/lives/question-vote"}, {"query", {{"toolUseId", "slow"}}}, {"delayMs", 300}});
  std::string url = service.url("/api/lives/auth-config");
  // The -w format appends a space and the status, so the whole output is the scripted body
  // followed by 503.
  EXPECT_EQ(Curl({"-w", " %{http_code}", url}), "down 503");
  EXPECT_NE(Curl({"-w", " %{http_code}", url}).find("authRequired"), std::string::npos);

  // The time measured includes starting curl, so the fast check assumes one curl run takes under
  // 300 ms.
  auto timed = [&](const std::string& tool) {
    auto t0 = std::chrono::steady_clock::now();
    Curl({service.url("/api/lives/question-vote?sessionId=s&toolUseId=" + tool)});
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_GE(timed("slow"), 300ms);
  EXPECT_LT(timed("fast"), 300ms);
}

TEST(ServiceTest, PendingAnswerIsKeptUntilCleared) {
  ServiceProcess service;
  Json pending{{"questionId", "q1"},
               {"questionType", "permission"},
               {"answer", "No"},
               {"options", {"Yes", "No"}},
               {"multiSelect", false}};
  // A scripted pending answer is returned on every poll, as the loop shows, unlike an answer given
  // by a viewer, which is handed out once.
  service.Script("pending-answer", {{"sessionId", "s1"}, {"reply", pending}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(service.Get("/api/lives/sessions/s1/pending-answer"), pending);
  }
  // Another session gets a reply whose questionId is null rather than s1's answer.
  EXPECT_TRUE(service.Get("/api/lives/sessions/other/pending-answer")["questionId"].is_null());
  // Scripting a null reply clears the pending answer for s1.
  service.Script("pending-answer", {{"sessionId", "s1"}, {"reply", nullptr}});
  EXPECT_TRUE(service.Get("/api/lives/sessions/s1/pending-answer")["questionId"].is_null());
}

TEST(ServiceTest, VoteResolvesAfterScriptedPolls) {
  ServiceProcess service;
  // afterPolls 2 gives null for the first two polls of tu1 and DENY from the third on.
  service.Script("vote", {{"toolUseId", "tu1"}, {"resolvedAnswer", "DENY"}, {"afterPolls", 2}});
  // The "*" toolUseId covers any id without a script of its own.
  service.Script("vote", {{"toolUseId", "*"}, {"resolvedAnswer", "allow"}});
  auto poll = [&](const std::string& id) {
    return service.Get("/api/lives/question-vote?sessionId=s&toolUseId=" + id)["resolvedAnswer"];
  };
  EXPECT_TRUE(poll("tu1").is_null());
  EXPECT_TRUE(poll("tu1").is_null());
  EXPECT_EQ(poll("tu1"), "DENY");
  EXPECT_EQ(poll("anything-else"), "allow");
}

TEST(ServiceTest, BroadcastSocketRecordsFramesInOrder) {
  ServiceProcess service;
  auto client = connectWs(service,
                          "/api/lives/broadcast/ws?sessionId=s1&broadcastId=b1&paneId="
                          "main&token=sekrit");
  ASSERT_TRUE(client);
  // The leading '0' is part of the payload; the record must keep the frame exactly as sent.
  client->SendBinary("0hello\x1b[0m");
  client->SendText(R"({"type":"metadata","subtype":"capabilities","keyboard":false})");
  client->SendText(R"({"columns":120,"rows":40})");
  // Frames on one socket arrive in order, so the pong reply shows that the server has read the
  // three frames sent before the ping, and the record can be checked.
  client->SendPing("p1");
  auto pong = readOp(*client, WsFrame::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "p1");

  Json conns = service.Connections("/api/lives/broadcast/ws");
  ASSERT_EQ(conns.size(), 1u);
  // The token is recorded in the connection's query, but the last check of this test requires it
  // to stay out of the log.
  EXPECT_EQ(conns[0]["query"]["token"], "sekrit");
  EXPECT_EQ(conns[0]["query"]["paneId"], "main");
  const Json& frames = conns[0]["frames"];
  // Four frames: binary, two texts and the ping, which is recorded like any other frame.
  ASSERT_EQ(frames.size(), 4u) << frames.dump();
  EXPECT_EQ(frames[0]["opcode"], "binary");
  EXPECT_EQ(frames[0]["data"], "0hello\x1b[0m");
  EXPECT_EQ(frames[1]["dataJson"]["subtype"], "capabilities");
  EXPECT_EQ(frames[2]["dataJson"]["columns"], 120);
  EXPECT_EQ(frames[3]["opcode"], "ping");

  // The server must answer the close handshake before the client drops the TCP connection.
  client->SendClose(1000);
  ASSERT_TRUE(readOp(*client, WsFrame::Close));
  client->Disconnect();
  Json closed;
  // The lambda stores each snapshot in closed, so the fields checked after the wait come from the
  // snapshot that showed the socket closed.
  WaitUntil([&] { return !(closed = service.Connections("/api/lives/broadcast/ws"))[0]["open"]; },
            5s);
  EXPECT_EQ(closed[0]["closedBy"], "client");
  EXPECT_EQ(closed[0]["closeCode"], 1000);
  EXPECT_EQ(service.Log().find("sekrit"), std::string::npos) << service.Log();
}

TEST(ServiceTest, ScriptsSendCloseAndDropSockets) {
  ServiceProcess service;
  // Both sockets use the same broadcast and differ only in paneId, which the scripts below filter
  // on.
  auto a = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=s1&paneId=main");
  auto b = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=s1&paneId=p2");
  ASSERT_TRUE(a && b);
  // The scripts act only on sockets the service has registered, so without this wait the send
  // could reach fewer than two.
  service.WaitForConnections("/api/lives/broadcast/ws", 2);

  Json sent = service.Script("ws/send", {{"path", "/api/lives/broadcast/ws"},
                                         {"query", {{"paneId", "p2"}}},
                                         {"json", {{"type", "input"}, {"data", "ls"}}}});
  // The paneId filter matches only b, so exactly one frame is sent.
  EXPECT_EQ(sent["sent"], 1);
  auto text = readOp(*b, WsFrame::Text);
  ASSERT_TRUE(text);
  EXPECT_EQ(ParseJson(text->payload).value()["data"], "ls");
  // With no query filter the binary frame goes to every socket on the path; the test reads it from
  // a.
  service.Script("ws/send", {{"path", "/api/lives/broadcast/ws"}, {"binary", "0raw"}});
  auto bin = readOp(*a, WsFrame::Binary);
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->payload, "0raw");

  // The close script sends a Close frame carrying the scripted code 4001.
  service.Script("ws/close", {{"query", {{"paneId", "main"}}}, {"code", 4001}});
  auto close = readOp(*a, WsFrame::Close);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code(), 4001);

  // drop ends the connection without a Close frame, which the loop below checks over every frame b
  // read before the end.
  service.Script("ws/close", {{"query", {{"paneId", "p2"}}}, {"drop", true}});
  std::vector<WsFrame> seen;
  auto end = b->ReadUntil([](const WsFrame& f) { return f.ended(); }, 5s, &seen);
  EXPECT_TRUE(end);
  for (const auto& f : seen) EXPECT_NE(f.opcode, WsFrame::Close);
}

TEST(ServiceTest, RefusedUpgradeGivesScriptedStatus) {
  ServiceProcess service;
  // times 1 refuses only the first upgrade, so the second Connect of the same target succeeds.
  service.Script("reply", {{"path", "/api/lives/broadcast/ws"}, {"status", 403}, {"times", 1}});
  WsConnectOptions options;
  options.port = service.port();
  options.target = "/api/lives/broadcast/ws?sessionId=s&broadcastId=s&paneId=main";
  auto refused = WsTestClient::Connect(options);
  ASSERT_FALSE(refused);
  // A refused upgrade shows up as a connect error that carries the HTTP status of the handshake.
  EXPECT_EQ(refused.error().message, "ws handshake: status 403");
  EXPECT_TRUE(WsTestClient::Connect(options));
}

TEST(ServiceTest, ChatSendsViewerCountsAndRelaysLines) {
  ServiceProcess service;
  auto broadcaster = connectWs(service, "/api/lives/chat/ws");
  auto viewer = connectWs(service, "/api/lives/chat/ws");
  ASSERT_TRUE(broadcaster && viewer);
  broadcaster->SendText(R"({"type":"join","username":"Broadcaster","sessionId":"s1"})");
  viewer->SendText(R"({"type":"join","username":"ann","sessionId":"s1"})");
  // After the joins, the broadcaster's first text frame is a viewers message.
  auto first = readOp(*broadcaster, WsFrame::Text);
  ASSERT_TRUE(first);
  EXPECT_EQ(ParseJson(first->payload).value()["type"], "viewers");

  // The scripted count is pushed to the chat sockets; ReadUntil skips earlier viewers messages
  // until one carries 3.
  service.Script("viewers", {{"count", 3}});
  auto three = broadcaster->ReadUntil(
      [](const WsFrame& f) {
        auto j = ParseJson(f.payload);
        return j && (*j)["type"] == "viewers" && (*j)["count"] == 3;
      },
      5s);
  EXPECT_TRUE(three);

  // A chat line from the viewer is relayed to the broadcaster with its username.
  viewer->SendText(R"({"type":"chat","username":"ann","text":"hi there","timestamp":1})");
  auto line = broadcaster->ReadUntil(
      [](const WsFrame& f) { return f.payload.find("hi there") != std::string::npos; }, 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(ParseJson(line->payload).value()["username"], "ann");
}

TEST(ServiceTest, MetadataViewMergesPostsAndSocketFrames) {
  ServiceProcess service;
  auto client = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=s1&paneId=m");
  ASSERT_TRUE(client);
  client->SendText(R"({"type":"metadata","subtype":"stream_info","sessionId":"s1"})");
  // Waiting until the socket frame is recorded fixes the order of the merged view: ws before http.
  WaitUntil([&] { return !service.Connections("/api/lives/broadcast/ws")[0]["frames"].empty(); },
            5s);
  Curl({"-X", "POST", "--data-binary",
        R"({"sessionId":"s1","type":"metadata","subtype":"tool_use"})",
        service.url("/api/lives/metadata")});
  Json all = service.Get("/_inspect/metadata?sessionId=s1");
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0]["via"], "ws");
  EXPECT_EQ(all[1]["via"], "http");
  // The subtype filter works without a session id and finds only the posted tool_use record.
  EXPECT_EQ(service.Get("/_inspect/metadata?subtype=tool_use").size(), 1u);
}

TEST(ServiceTest, ViewerPageGetsTheTerminalStream) {
  ServiceProcess service;
  EXPECT_NE(Curl({service.url("/live/b1")}).find("<!DOCTYPE html>"), std::string::npos);
  // The viewer connects before the relay socket does and still receives its output.
  auto viewer = connectWs(service, "/live/b1/ws");
  auto source = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=b1&paneId=m");
  ASSERT_TRUE(viewer && source);
  service.WaitForConnections("/api/lives/broadcast/ws", 1);
  // The viewer gets the frame without its leading '0'.
  source->SendBinary("0visible output");
  auto frame = readOp(*viewer, WsFrame::Binary);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "visible output");
}

// The next JSON text frame of the given type (that also passes check, when given); null when
// none came in time.
Json nextOfType(WsTestClient& client, const std::string& type,
                const std::function<bool(const Json&)>& check = {}) {
  // found stays a default Json when no matching frame arrives in 5 seconds, which callers test
  // with is_null.
  Json found;
  client.ReadUntil(
      [&](const WsFrame& f) {
        if (f.opcode != WsFrame::Text) return false;
        auto json = ParseJson(f.payload);
        // check is called only for text frames that parse and have the wanted type; rejected
        // frames are consumed and not seen again.
        if (!json || JsonStr(*json, "type") != type || (check && !check(*json))) return false;
        found = *json;
        return true;
      },
      5s);
  return found;
}

// Whether a text frame of the given type comes within a short while.
bool hears(WsTestClient& client, const std::string& type) {
  // The 500 ms wait keeps negative checks short; a true result still means a frame of that type
  // was consumed.
  return client
      .ReadUntil(
          [&](const WsFrame& f) {
            auto json = ParseJson(f.payload);
            return f.opcode == WsFrame::Text && json && JsonStr(*json, "type") == type;
          },
          500ms)
      .has_value();
}

class ServiceViewerTest : public ::testing::Test {
 protected:
  // A started broadcast s1 (broadcast id b1, PIN 2468) whose main pane's relay is connected.
  void SetUp() override {
    // The PIN for this start comes from the --pin flag given to the service below.
    service.Post("/api/lives/session-event",
                 {{"sessionId", "s1"}, {"broadcastId", "b1"}, {"event", "start"}});
    relay = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=b1&paneId=main");
    ASSERT_TRUE(relay);
    // Tests send on the relay at once, so it must be registered before they begin.
    service.WaitForConnections("/api/lives/broadcast/ws", 1);
  }

  void postMetadata(const Json& record) { service.Post("/api/lives/metadata", record); }

  // Members are built before SetUp runs, so the service is already started with its PIN flag when
  // SetUp posts the start.
  ServiceProcess service{{"--pin", "2468"}};
  std::unique_ptr<WsTestClient> relay;
};

TEST_F(ServiceViewerTest, LateViewerGetsStateSizeSnapshotThenItsPaneOutput) {
  // The first columns and rows frame becomes the size a later viewer's hello reports.
  relay->SendText(R"({"columns":100,"rows":30})");
  service.Post("/_relay/snapshot", {{"sessionId", "s1"}, {"snapshot", "\x1b[1mscreen\x1b[0m\n"}});
  auto side = connectWs(service, "/api/lives/broadcast/ws?sessionId=s1&broadcastId=b1&paneId=p2");
  ASSERT_TRUE(side);
  service.WaitForConnections("/api/lives/broadcast/ws", 2);

  auto viewer = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(viewer);
  // A viewer joining late gets hello first and the stored snapshot after it.
  Json hello = nextOfType(*viewer, "hello");
  EXPECT_EQ(hello["state"], "live");
  EXPECT_EQ(hello["sessionId"], "s1");
  EXPECT_EQ(hello["pane"], "main");
  EXPECT_EQ(hello["size"], Json({{"columns", 100}, {"rows", 30}}));
  EXPECT_EQ(hello["pinChecked"], true);
  EXPECT_EQ(nextOfType(*viewer, "snapshot")["data"], "\x1b[1mscreen\x1b[0m\n");

  // Output passes unchanged after ttyd's type byte; another pane's output and ttyd's other
  // message types do not reach this viewer.
  side->SendBinary("0other pane");
  // The first binary frame the viewer gets must be the colour output, which shows that the p2
  // frame and the '1' frame were both withheld.
  relay->SendBinary("1title");
  relay->SendBinary("0\x1b[38;5;208mcolour\x1b[0m");
  auto out = viewer->ReadUntil([](const WsFrame& f) { return f.opcode == WsFrame::Binary; }, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload, "\x1b[38;5;208mcolour\x1b[0m");
  relay->SendText(R"({"columns":90,"rows":20})");
  // A later size frame from the relay is forwarded as a size message.
  EXPECT_EQ(nextOfType(*viewer, "size"), Json({{"type", "size"}, {"columns", 90}, {"rows", 20}}));

  // Ending the session is pushed to connected viewers as an ended state.
  service.Post("/api/lives/session-event", {{"sessionId", "s1"}, {"event", "end"}});
  EXPECT_EQ(nextOfType(*viewer, "state")["state"], "ended");
}

TEST_F(ServiceViewerTest, MetadataBecomesAFeedThatLateViewersReplay) {
  auto early = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(early);
  nextOfType(*early, "hello");
  // Metadata arrives both as a relay text frame and through HTTP, and both feed the same list.
  relay->SendText(R"({"type":"metadata","subtype":"stream_info","project":"app"})");
  postMetadata({{"sessionId", "s1"},
                {"type", "metadata"},
                {"subtype", "tool_use"},
                {"toolName", "Bash"},
                {"toolInput", {{"command", "ls"}}},
                {"transcriptLines", {{{"type", "user"}}}}});
  postMetadata({{"sessionId", "other"}, {"type", "metadata"}, {"subtype", "prompt"}});

  Json info = nextOfType(*early, "metadata");
  EXPECT_EQ(info["record"]["subtype"], "stream_info");
  EXPECT_EQ(info["record"]["sessionId"], "s1");
  Json tool = nextOfType(*early, "metadata");
  EXPECT_EQ(tool["record"]["toolInput"]["command"], "ls");
  // transcriptLines is removed from the record before it reaches viewers.
  EXPECT_FALSE(tool["record"].contains("transcriptLines"));
  // The record posted for session "other" must not reach b1's viewers.
  EXPECT_FALSE(hears(*early, "metadata"));  // another broadcast's record

  auto late = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(late);
  nextOfType(*late, "hello");
  // A viewer joining after the records came in gets them replayed in order, flagged with replay
  // true.
  Json replayed = nextOfType(*late, "metadata");
  EXPECT_EQ(replayed["record"]["subtype"], "stream_info");
  EXPECT_EQ(replayed["replay"], true);
  EXPECT_EQ(nextOfType(*late, "metadata")["record"]["subtype"], "tool_use");
}

TEST_F(ServiceViewerTest, ChatAndViewerCountsReachTheBroadcaster) {
  auto counted = [](int n) { return [n](const Json& j) { return j["count"] == n; }; };
  // The broadcaster joined before its broadcast began, as "default".
  auto chat = connectWs(service, "/api/lives/chat/ws");
  ASSERT_TRUE(chat);
  chat->SendText(R"({"type":"join","username":"Broadcaster","sessionId":"default"})");
  auto viewer = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(viewer);
  // The hello already counts the new viewer itself.
  EXPECT_EQ(nextOfType(*viewer, "hello")["viewers"], 1);
  EXPECT_FALSE(nextOfType(*chat, "viewers", counted(1)).is_null());
  auto second = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(second);
  EXPECT_FALSE(nextOfType(*chat, "viewers", counted(2)).is_null());
  EXPECT_FALSE(nextOfType(*viewer, "viewers", counted(2)).is_null());

  viewer->SendText(R"({"type":"chat","username":"ann","text":"hi all"})");
  Json line = nextOfType(*chat, "chat");
  EXPECT_EQ(line["username"], "ann");
  EXPECT_EQ(line["text"], "hi all");
  // The service adds the broadcast's session id to a viewer's chat line.
  EXPECT_EQ(line["sessionId"], "s1");
  EXPECT_EQ(nextOfType(*second, "chat")["text"], "hi all");

  chat->SendText(R"({"type":"chat","username":"Broadcaster","text":"welcome"})");
  // The viewer's own "hi all" comes back to it first, then the broadcaster's "welcome".
  EXPECT_EQ(nextOfType(*viewer, "chat")["text"], "hi all");  // its own line comes back first
  EXPECT_EQ(nextOfType(*viewer, "chat")["text"], "welcome");

  second->Disconnect();
  // Dropping one viewer pushes a count of 1 to the chat socket.
  EXPECT_FALSE(nextOfType(*chat, "viewers", counted(1)).is_null());
}

TEST_F(ServiceViewerTest, KeyboardMessagesPassOnlyWithTheRightPin) {
  auto viewer = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(viewer);
  nextOfType(*viewer, "hello");
  // right is the hash the service accepts for this broadcast and wrong one it refuses, as the two
  // pin exchanges below check.
  const std::string right = "a1fb4e703a9ef1fa4936801721ff285a97ac85330856674412e054892afe6972";
  const std::string wrong = "9af15b336e6a9619928537df30b2e6a2376569fcf9d7e773eccede65606529a0";

  viewer->SendText(Json{{"type", "pin"}, {"pinHash", wrong}}.dump());
  EXPECT_EQ(nextOfType(*viewer, "pin")["accepted"], false);
  viewer->SendText(Json{{"type", "pin"}, {"pinHash", right}}.dump());
  EXPECT_EQ(nextOfType(*viewer, "pin")["accepted"], true);

  // Refused here: the relay never sees it, the viewer is told.
  viewer->SendText(Json{{"type", "input"}, {"data", "rm"}, {"pinHash", wrong}}.dump());
  // A refused input frame is answered with a pin message saying not accepted.
  EXPECT_EQ(nextOfType(*viewer, "pin")["accepted"], false);
  // Passed on unchanged, in order.
  const std::string input = Json{{"type", "input"}, {"data", "ls"}, {"pinHash", right}}.dump();
  const std::string enter =
      Json{{"type", "special-key"}, {"key", "Enter"}, {"pinHash", right}}.dump();
  viewer->SendText(input);
  viewer->SendText(enter);
  // The relay's first text frame must be the ls input, which shows the earlier rm never reached
  // it.
  auto first = readOp(*relay, WsFrame::Text);
  auto second = readOp(*relay, WsFrame::Text);
  ASSERT_TRUE(first && second);
  // Accepted frames are forwarded exactly as sent, pinHash included.
  EXPECT_EQ(first->payload, input);
  EXPECT_EQ(second->payload, enter);
}

TEST_F(ServiceViewerTest, AnswersToPaneQuestionsWaitForTheAnswerPoller) {
  auto viewer = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(viewer);
  nextOfType(*viewer, "hello");
  const Json options = {"Resume from summary", "Resume full session as-is"};
  postMetadata({{"sessionId", "s1"},
                {"type", "metadata"},
                {"subtype", "zel_pane"},
                {"paneQuestionId", "zel-pane-1"},
                {"question", "Too large"},
                {"options", options}});
  // A zel_pane record appears as an unanswered question for viewers.
  Json question = nextOfType(*viewer, "question");
  EXPECT_EQ(question["id"], "zel-pane-1");
  EXPECT_EQ(question["answered"], false);

  auto pending = [&] { return service.Get("/api/lives/sessions/s1/pending-answer"); };
  // The next question frame must be the answered one, so the answer that is not an option and the
  // unknown question id produce no question update.
  viewer->SendText(R"({"type":"answer","questionId":"zel-pane-1","answer":"Not an option"})");
  viewer->SendText(R"({"type":"answer","questionId":"unknown","answer":"Resume from summary"})");
  viewer->SendText(
      R"({"type":"answer","questionId":"zel-pane-1","answer":"Resume full session as-is"})");
  Json answered = nextOfType(*viewer, "question");
  EXPECT_EQ(answered["answered"], true);
  EXPECT_EQ(answered["answer"], "Resume full session as-is");
  // A second answer to the same question changes nothing.
  viewer->SendText(R"({"type":"answer","questionId":"zel-pane-1","answer":"Resume from summary"})");
  // The pending answer holds the first valid answer and its options, with multiSelect false and no
  // subQuestions.
  EXPECT_EQ(pending(), Json({{"questionId", "zel-pane-1"},
                             {"questionType", "zel_pane"},
                             {"options", options},
                             {"answer", "Resume full session as-is"},
                             {"multiSelect", false},
                             {"subQuestions", Json::array()}}));
  // Handed out once, so a reconnected relay does not type it again.
  EXPECT_TRUE(pending()["questionId"].is_null());
}

TEST_F(ServiceViewerTest, PermissionVoteIsDecidedByAMajorityOfViewers) {
  auto ann = connectWs(service, "/live/b1/ws");
  auto bob = connectWs(service, "/live/b1/ws");
  ASSERT_TRUE(ann && bob);
  nextOfType(*ann, "hello");
  nextOfType(*bob, "hello");
  postMetadata({{"sessionId", "s1"},
                {"type", "metadata"},
                {"subtype", "permission_request"},
                {"toolUseId", "perm-s1-1"},
                {"question", "Bash(rm -rf build)"}});
  EXPECT_EQ(nextOfType(*ann, "question")["id"], "perm-s1-1");
  auto vote = [&] {
    return service.Get(
        "/api/lives/question-vote?sessionId=s1&toolUseId=perm-s1-1")["resolvedAnswer"];
  };

  // The question frames carry a running deny tally, checked through the check callback of
  // nextOfType.
  ann->SendText(R"({"type":"vote","toolUseId":"perm-s1-1","answer":"deny"})");
  Json one = nextOfType(*bob, "question", [](const Json& q) { return q["deny"] == 1; });
  EXPECT_EQ(one["answered"], false);
  // One deny out of two connected viewers is not a majority, so nothing is resolved yet.
  EXPECT_TRUE(vote().is_null());  // one of two viewers is no majority

  // The "bogus" answer is ignored; only bob's deny raises the tally to 2.
  bob->SendText(R"({"type":"vote","toolUseId":"perm-s1-1","answer":"bogus"})");
  bob->SendText(R"({"type":"vote","toolUseId":"perm-s1-1","answer":"deny"})");
  Json two = nextOfType(*ann, "question", [](const Json& q) { return q["deny"] == 2; });
  EXPECT_EQ(two["answered"], true);
  EXPECT_EQ(two["answer"], "deny");
  // The resolved answer is served to the question-vote poller.
  EXPECT_EQ(vote(), "deny");
}

TEST(ServiceTest, ResetForgetsRecordsAndScripts) {
  ServiceProcess service;
  service.Script("pending-answer", {{"sessionId", "s1"}, {"reply", {{"questionId", "q"}}}});
  Curl({service.url("/api/lives/auth-config")});
  // Reset drops the request records and the scripted pending answer, as the two checks below show.
  service.Script("reset", Json::object());
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_TRUE(service.Get("/api/lives/sessions/s1/pending-answer")["questionId"].is_null());
}

}  // namespace
}  // namespace quorlane::testing
