/*
 * Exercises the control server end to end through curl and a raw socket. It covers each route's
 * exact status, body and Content-Type, and how requests turn into UI messages for the recording
 * loop or into restart calls. It also covers the shared record the server reads and updates.
 * Further tests cover the event stream, a second server taking over the socket path, socket and
 * directory permissions, recovery from descriptor exhaustion, and a listen failure. Every test
 * starts with the fixture's server on state/control.sock in a temp directory; tests that need
 * other options or callbacks first call CleanupControlSocket on it and start their own.
 */
#include "control/control_server.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "control/control_test_fixture.hpp"
#include "core/ids.hpp"
#include "core/session_registry.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::control {
namespace {

using namespace std::chrono_literals;

// Options that differ from the defaults only in the socket path, for servers started outside the
// fixture's Start.
ControlServerOptions AtPath(const std::string& path) {
  ControlServerOptions options;
  options.socketPath = path;
  return options;
}

// A compact text form of the UI messages the API sends, for comparing in tables.
std::string Describe(const core::UiMsg& msg) {
  // Fields are joined by '|', so an empty field shows as an empty slot: a stop with message a,
  // conclusion success and commit abc gives stop|a|success|abc||.
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, core::ControlStopMsg>) {
          return "stop|" + m.Message + "|" + m.Conclusion + "|" + m.GitCommit + "|" + m.GitBranch +
                 "|" + m.GitPushError;
        } else if constexpr (std::is_same_v<T, core::FKeyActionMsg>) {
          return "fkey|" + m.Key;
        } else if constexpr (std::is_same_v<T, core::StartStreamRequestMsg>) {
          return std::string("start|") + (m.PromptSharing ? "1" : "0") + "|" +
                 (m.ShareProjectInfo ? "1" : "0") + "|" + m.ClaudeResumeID;
        } else if constexpr (std::is_same_v<T, core::ImageQueuedMsg>) {
          return "image|" + m.Img.ImageID + "|" + m.Img.ImageData + "|" + m.Img.Caption + "|" +
                 std::to_string(m.Img.Timestamp);
        } else if constexpr (std::is_same_v<T, core::ControlServerChangedMsg>) {
          return "server|" + m.URL;
        } else {
          // Any other message type collapses to other, so rows expecting other cannot tell those
          // types apart.
          return "other";
        }
      },
      msg);
}

// Matches a whole header line, either framed by CRLF on both sides or as the last line, since
// CurlRequest cuts off the blank line that ends the headers.
bool HasHeader(const Reply& reply, const std::string& line) {
  return reply.headers.find("\r\n" + line + "\r\n") != std::string::npos ||
         reply.headers.ends_with("\r\n" + line);
}

// One row of the byte-exact reply table.
struct ReplyCase {
  std::string method, path, body;
  int status;
  std::string replyBody;
  std::string contentType;  // "" when none is expected
};

TEST_F(ControlServerTest, RepliesByteForByte) {
  const std::string methodNotAllowed = "method not allowed\n";
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<ReplyCase> cases = {
      {"GET", "/status", "", 200,
       R"({"broadcastId":"","pendingImages":0,"phase":"","pinCode":"","sessionId":"","uptime":"","url":"","viewers":0})",
       "application/json"},
      {"POST", "/status", "", 200,
       R"({"broadcastId":"","pendingImages":0,"phase":"","pinCode":"","sessionId":"","uptime":"","url":"","viewers":0})",
       "application/json"},
      {"GET", "/panes", "", 200, "null", "application/json"},
      {"GET", "/restart-claude", "", 405, methodNotAllowed, plain},
      {"GET", "/stop-broadcast", "", 405, methodNotAllowed, plain},
      {"PUT", "/change-server?host=x", "", 405, methodNotAllowed, plain},
      {"GET", "/image-queued", "", 405, methodNotAllowed, plain},
      {"GET", "/configure-otel", "", 405, methodNotAllowed, plain},
      {"GET", "/fkey?key=f2", "", 405, methodNotAllowed, plain},
      {"GET", "/start-stream", "", 405, methodNotAllowed, plain},
      {"GET", "/status/", "", 404, "404 page not found\n", plain},
      {"GET", "/nothing", "", 404, "404 page not found\n", plain},
      {"POST", "/fkey", "", 400, "{\"error\":\"key parameter required\"}\n", plain},
      {"POST", "/fkey?key=", "", 400, "{\"error\":\"key parameter required\"}\n", plain},
      {"POST", "/change-server", "", 400, "{\"error\":\"host parameter required\"}\n", plain},
      {"POST", "/image-queued", "not json", 400, "invalid json\n", plain},
      {"POST", "/image-queued", "", 400, "invalid json\n", plain},
      {"POST", "/image-queued", R"({"imageId":5,"imageData":"data:x"})", 400, "invalid json\n",
       plain},
      {"POST", "/image-queued", R"({"imageId":"a","timestamp":"5"})", 400, "invalid json\n", plain},
      {"POST", "/configure-otel", "{", 400, "{\"error\":\"invalid json\"}\n", plain},
      {"POST", "/configure-otel", R"({"endpoint":""})", 400,
       "{\"error\":\"endpoint is required\"}\n", plain},
      {"POST", "/configure-otel", R"({"endpoint":"fail:1"})", 500,
       R"({"error":"otel exporter: refused","ok":false})", ""},
      {"POST", "/configure-otel", R"({"endpoint":"localhost:21208","insecure":true})", 200,
       R"({"endpoint":"localhost:21208","insecure":true,"ok":true,"service_name":""})",
       "application/json"},
      {"POST", "/restart-claude", "", 200, R"({"ok":true,"message":"restart signal sent"})", ""},
      {"POST", "/stop-broadcast", "", 200,
       R"({"ok":true,"message":"Session will end in 10 seconds. Final metadata and transcript will be flushed before disconnecting."})",
       ""},
      {"POST", "/image-queued", R"({"imageId":"a1"})", 200, R"({"ok":true})", ""},
      {"POST", "/start-stream", "", 200, R"({"ok":true})", "application/json"},
      {"POST", "/fkey?key=f2", "", 200, "{\"action\":\"spawn_pane\",\"ok\":true}\n",
       "application/json"},
      {"POST", "/fkey?key=%3Cb%3E%26", "", 200,
       "{\"action\":\"\\u003cb\\u003e\\u0026\",\"ok\":true}\n", "application/json"},
  };
  // Each row is a separate curl run; SCOPED_TRACE names the row that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Reply reply = Request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.replyBody);
    // An empty contentType means the header must be absent entirely, not merely different.
    if (c.contentType.empty()) {
      EXPECT_EQ(reply.headers.find("Content-Type"), std::string::npos) << reply.headers;
    } else {
      EXPECT_TRUE(HasHeader(reply, "Content-Type: " + c.contentType)) << reply.headers;
    }
    // Every 4xx reply, whether 400, 404 or 405, must also carry nosniff.
    if (c.status >= 400 && c.status < 500) {
      EXPECT_TRUE(HasHeader(reply, "X-Content-Type-Options: nosniff")) << reply.headers;
    }
  }
}

TEST_F(ControlServerTest, StatusAndPanesShowTheRecord) {
  {
    std::lock_guard lock(m_status.Mu);
    m_status.BroadcastID = "b1";
    m_status.SessionID = "ab12cd34";
    m_status.Phase = "live";
    m_status.PinCode = "1234";
    m_status.Viewers = 3;
    m_status.PendingImages = 2;
    m_status.Uptime = "1m5s";
    m_status.URL = "http://localhost:3000/live/b1";
    m_status.Panes = {{"main", "Main", true}, {"pane2", "Pane <2>", true}};
  }
  // Status keys come out in alphabetical order, while each pane object keeps the order paneId,
  // name, active.
  EXPECT_EQ(
      Request("GET", "/status").body,
      R"({"broadcastId":"b1","pendingImages":2,"phase":"live","pinCode":"1234","sessionId":"ab12cd34","uptime":"1m5s","url":"http://localhost:3000/live/b1","viewers":3})");
  EXPECT_EQ(
      Request("GET", "/panes").body,
      R"([{"paneId":"main","name":"Main","active":true},{"paneId":"pane2","name":"Pane \u003c2\u003e","active":true}])");
}

// One request and the single UI message it must produce.
struct MessageCase {
  std::string path, body;
  std::string message;  // Describe() of the one message expected
};

TEST_F(ControlServerTest, RequestsBecomeUiMessages) {
  // For stop-broadcast, a non-empty JSON string overrides the query value, while an empty string
  // or a non-string falls back to it. So message 7 leaves "a b!", decoded from the query with + as
  // space and %21 as !. A body that is not JSON keeps the query fields. Key f10 becomes a stop
  // with every field empty, and the key's case is kept. For start-stream, one non-boolean flag
  // drops both flags, as does a body that does not parse.
  const std::vector<MessageCase> cases = {
      {"/stop-broadcast?message=a&conclusion=success", R"({"message":"","gitCommit":"abc"})",
       "stop|a|success|abc||"},
      {"/stop-broadcast?message=a&conclusion=success", "not json", "stop|a|success|||"},
      {"/stop-broadcast?message=a+b%21", R"({"message":7,"gitCommit":"abc"})", "stop|a b!||||"},
      {"/stop-broadcast?message=a",
       R"({"message":"b","conclusion":"failure","gitBranch":"main","gitPushError":"rejected"})",
       "stop|b|failure||main|rejected"},
      {"/fkey?key=f10", "", "stop|||||"},
      {"/fkey?key=f2", "", "fkey|f2"},
      {"/fkey?key=f5", "", "fkey|f5"},
      {"/fkey?key=f3", "", "fkey|f3"},
      {"/fkey?key=F2", "", "fkey|F2"},
      {"/start-stream", R"({"promptSharing":true,"claudeResumeId":"c0ffee"})", "start|1|0|c0ffee"},
      {"/start-stream", R"({"shareProjectInfo":true})", "start|0|1|"},
      {"/start-stream", R"({"promptSharing":"yes","shareProjectInfo":true})", "start|0|0|"},
      {"/start-stream", "garbage", "start|0|0|"},
      {"/image-queued", R"({"imageId":"ab","imageData":"data:x","caption":"c","timestamp":5})",
       "image|ab|data:x|c|5"},
  };
  // Counts the messages seen so far, so each row waits for exactly one more and checks only the
  // newest.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    EXPECT_EQ(Request("POST", c.path, c.body).status, 200);
    // WaitFor returns whatever has arrived when it times out, so the size assertion is what
    // catches a missing message.
    auto messages = m_loop.WaitFor(seen + 1);
    ASSERT_EQ(messages.size(), seen + 1);
    EXPECT_EQ(Describe(messages.back()), c.message);
    seen = messages.size();
  }
}

TEST_F(ControlServerTest, RestartRequestsRunTheRestartOnce) {
  {
    std::lock_guard lock(m_status.Mu);
    // These two record fields are what every restart call must receive.
    m_status.TmuxSession = "quorlane-ab12cd34";
    m_status.ClaudeSessionID = "0b6c2a4e-1f1e-4c7a-9d3b-2f0e8e7a6b5c";
  }
  struct Case {
    std::string path;
    bool resume;
  };
  // Only the exact lowercase clearContext=true turns resume off; TRUE is treated like no
  // parameter, and key f6 restarts with resume too.
  const std::vector<Case> cases = {
      {"/restart-claude", true},
      {"/restart-claude?clearContext=true", false},
      {"/restart-claude?clearContext=TRUE", true},
      {"/fkey?key=f6", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(Request("POST", cases[i].path).status, 200);
    // Restarts are recorded by the fixture callback, so the test polls until the i+1-th call shows
    // up instead of reading once.
    auto calls = WaitForRestarts(i + 1);
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().tmuxSession, "quorlane-ab12cd34");
    EXPECT_EQ(calls.back().claudeSessionID, "0b6c2a4e-1f1e-4c7a-9d3b-2f0e8e7a6b5c");
    EXPECT_EQ(calls.back().resume, cases[i].resume);
  }
  // The pause gives any stray UI message time to arrive before counting. The final check catches
  // an extra restart, since WaitForRestarts returns every recorded call.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m_loop.Count(), 0u) << "a restart sends no UI message";
  EXPECT_EQ(WaitForRestarts(cases.size()).size(), cases.size());
}

// A busy loop delays the replies that deliver synchronously, never those that deliver in the
// background.
TEST_F(ControlServerTest, BusyLoopDelaysOnlySynchronousReplies) {
  // While held, Deliver blocks in its wait, so a request whose reply waits for delivery hangs
  // until release.
  m_loop.Hold(true);
  // These two still answer 200 while the loop is held, so their replies do not wait for delivery.
  for (const std::string path : {"/stop-broadcast", "/fkey?key=f10"}) {
    EXPECT_EQ(Request("POST", path).status, 200) << path;
  }
  Reply delayed;
  std::atomic<bool> replied{false};
  // f2 runs on its own thread because its reply is expected to block on the held loop.
  std::thread client([&] {
    delayed = Request("POST", "/fkey?key=f2");
    replied = true;
  });
  // Having no reply after 300 ms is taken to show that f2 waits for delivery.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(replied) << "f2 must wait until the loop takes its message";
  m_loop.Hold(false);
  client.join();
  EXPECT_EQ(delayed.status, 200);
  // After release, all three messages reach the loop: the two sent earlier and f2's.
  EXPECT_EQ(m_loop.WaitFor(3).size(), 3u);
}

TEST_F(ControlServerTest, LoopThatEndedStillGetsReplies) {
  CleanupControlSocket(m_server);
  // The sender returns false for every message, as an ended loop would, and no restart operation
  // is passed.
  auto server = StartControlServer(
      m_status, [](core::UiMsg) { return false; }, nullptr, AtPath(m_socket));
  ASSERT_TRUE(server);
  m_server = std::move(*server);
  EXPECT_EQ(Request("POST", "/start-stream").status, 200);
  // The f2 reply keeps its normal body even though delivery was refused.
  EXPECT_EQ(Request("POST", "/fkey?key=f2").body, "{\"action\":\"spawn_pane\",\"ok\":true}\n");
  EXPECT_EQ(Request("POST", "/restart-claude").status, 200) << "no restart operation given";
}

// Records whether the server closed the relay connection held in the record.
class FakeConnection : public core::Closeable {
 public:
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
};

TEST_F(ControlServerTest, ChangeServerUpdatesRecordFileAndRelay) {
  // QUORLANE_HOME points session files at the temp directory while this test runs.
  testing::ScopedEnv home("QUORLANE_HOME", m_dir.path());
  core::SessionFile file;
  file.SessionID = "ab12cd34";
  file.ServerHost = "live.example.org";
  file.Workspace = "/w/app";
  file.Project = "app";
  file.StartedAt = 100;
  file.PID = 42;
  // The session file must exist on disk so the test can check that the server rewrites its host.
  ASSERT_TRUE(core::WriteSessionFile(file));
  auto connection = std::make_shared<FakeConnection>();
  {
    std::lock_guard lock(m_status.Mu);
    m_status.SessionID = "ab12cd34";
    m_status.ServerConn = connection;
  }
  const Reply reply = Request("POST", "/change-server?host=localhost:3000");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"ok":true,"serverHost":"localhost:3000","url":"http://localhost:3000/live/ab12cd34"})");
  // Changing server closes the current relay connection.
  EXPECT_TRUE(connection->closed);
  auto messages = m_loop.WaitFor(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(Describe(messages[0]), "server|http://localhost:3000/live/ab12cd34");
  {
    std::lock_guard lock(m_status.Mu);
    EXPECT_EQ(m_status.ServerHost, "localhost:3000");
    EXPECT_EQ(m_status.URL, "http://localhost:3000/live/ab12cd34");
  }
  auto written = core::ReadSessionFile(core::SessionFilePath("ab12cd34"));
  ASSERT_TRUE(written);
  // Only ServerHost may differ in the rewritten file; every other field must survive.
  core::SessionFile expected = file;
  expected.ServerHost = "localhost:3000";
  EXPECT_EQ(*written, expected);
}

TEST_F(ControlServerTest, ChangeServerPrefersBroadcastIdAndSkipsMissingFile) {
  testing::ScopedEnv home("QUORLANE_HOME", m_dir.path());
  {
    std::lock_guard lock(m_status.Mu);
    m_status.SessionID = "ab12cd34";
    m_status.BroadcastID = "bc99";
  }
  const Reply reply = Request("POST", "/change-server?host=live.example.org:8443");
  EXPECT_EQ(
      reply.body,
      R"({"ok":true,"serverHost":"live.example.org:8443","url":"https://live.example.org/live/bc99"})");
  // No session file existed, and the change succeeds without creating one.
  EXPECT_FALSE(core::FileExists(core::SessionFilePath("ab12cd34")));
}

TEST_F(ControlServerTest, ConfigureOtelKeepsOldShutdownOnFailure) {
  std::atomic<int> oldCalls{0};
  {
    std::lock_guard lock(m_status.Mu);
    // The old shutdown only counts its calls, so the test can tell which function the record
    // holds.
    m_status.OtelShutdown = [&] { ++oldCalls; };
  }
  // Endpoint fail:1 makes the fixture's configureOtel fail, which yields a 500.
  EXPECT_EQ(Request("POST", "/configure-otel", R"({"endpoint":"fail:1"})").status, 500);
  std::function<void()> kept;
  {
    std::lock_guard lock(m_status.Mu);
    // The function is copied out under the lock and called after the lock is released.
    kept = m_status.OtelShutdown;
  }
  kept();
  EXPECT_EQ(oldCalls, 1) << "the old shutdown stays in the record";

  // A successful configuration echoes endpoint, insecure and service_name. It stores the function
  // the fixture returned, which counts into m_shutdownCalls.
  EXPECT_EQ(Request("POST", "/configure-otel",
                    R"({"endpoint":"localhost:21208","insecure":false,"service_name":"svc"})")
                .body,
            R"({"endpoint":"localhost:21208","insecure":false,"ok":true,"service_name":"svc"})");
  {
    std::lock_guard lock(m_status.Mu);
    kept = m_status.OtelShutdown;
  }
  kept();
  EXPECT_EQ(m_shutdownCalls, 1) << "the new shutdown replaced the old one";
  // oldCalls staying at 1 shows that the replacement did not run the old shutdown.
  EXPECT_EQ(oldCalls, 1);
}

// Reads the subscriber list size under EventSubMu, a mutex separate from the record's Mu.
size_t SubscriberCount(core::SharedStatus& status) {
  std::lock_guard lock(status.EventSubMu);
  return status.EventSubscribers.size();
}

TEST_F(ControlServerTest, EventStreamSendsInitEventsAndKeepAlives) {
  CleanupControlSocket(m_server);
  ControlServerOptions options;
  // A 150 ms keep-alive makes a keepalive comment arrive well within the 5 s reads.
  options.keepAlive = 150ms;
  Start(options);
  {
    std::lock_guard lock(m_status.Mu);
    m_status.BroadcastID = "b1";
    m_status.SessionID = "s1";
    m_status.Phase = "live";
    m_status.Uptime = "5s";
    m_status.Viewers = 2;
    m_status.Panes = {{"main", "Main", true}};
  }
  RawClient client(m_socket);
  ASSERT_TRUE(client.connected());
  client.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The init event is a single data line with alphabetical keys and the panes embedded, ended by
  // the blank line that closes an event.
  const std::string init =
      R"(data: {"broadcastId":"b1","panes":[{"paneId":"main","name":"Main","active":true}],"phase":"live","sessionId":"s1","type":"init","uptime":"5s","viewers":2})"
      "\n\n";
  std::string seen = client.ReadUntil(init, 5s);
  EXPECT_NE(seen.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Connection: keep-alive\r\n"), std::string::npos);
  ASSERT_NE(seen.find(init), std::string::npos) << seen;

  // An event broadcast before the stream subscribes would not reach it, so the test first waits
  // for the subscription.
  ASSERT_TRUE(testing::WaitUntil([&] { return SubscriberCount(m_status) == 1; }, 5s));
  m_status.BroadcastEvent(R"({"type":"phase","phase":"stopping"})");
  seen = client.ReadUntil("data: {\"type\":\"phase\",\"phase\":\"stopping\"}\n\n", 5s);
  EXPECT_NE(seen.find("data: {\"type\":\"phase\",\"phase\":\"stopping\"}\n\n"), std::string::npos);
  seen = client.ReadUntil(": keepalive\n\n", 5s);
  EXPECT_NE(seen.find(": keepalive\n\n"), std::string::npos);
  // Counting init occurrences in everything read so far shows that init is sent once and not
  // repeated alongside keepalives.
  size_t inits = 0;
  for (size_t pos = seen.find("\"type\":\"init\""); pos != std::string::npos;
       pos = seen.find("\"type\":\"init\"", pos + 1)) {
    ++inits;
  }
  EXPECT_EQ(inits, 1u);

  client.Close();
  // Closing the client must eventually remove its subscription.
  EXPECT_TRUE(testing::WaitUntil([&] { return SubscriberCount(m_status) == 0; }, 5s))
      << "a client that leaves is unsubscribed";
}

// With no panes set, the init event's panes is null rather than an empty array, as in /panes.
TEST_F(ControlServerTest, EventStreamWithNoPanesSendsNull) {
  RawClient client(m_socket);
  client.Send("GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string seen = client.ReadUntil("\"type\":\"init\"", 5s);
  EXPECT_NE(seen.find(R"("panes":null)"), std::string::npos) << seen;
}

TEST_F(ControlServerTest, SecondServerTakesThePathOver) {
  core::SharedStatus second;
  second.Phase = "second";
  // A second server on the same path starts and takes the path over, so requests now read the
  // second record.
  auto other = StartControlServer(second, nullptr, nullptr, AtPath(m_socket));
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(Request("GET", "/status").body.find(R"("phase":"second")"), std::string::npos);

  // The first server going away must not take the second one's socket with it.
  CleanupControlSocket(m_server);
  // Cleanup of the first server leaves the path in place because it now belongs to the second
  // server.
  EXPECT_TRUE(core::FileExists(m_socket));
  EXPECT_NE(Request("GET", "/status").body.find(R"("phase":"second")"), std::string::npos);

  CleanupControlSocket(*other);
  EXPECT_FALSE(core::FileExists(m_socket));
}

TEST_F(ControlServerTest, SocketIsReachableByItsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(m_socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner's read and write bits may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A state directory that others could write to is tightened, and a stale file replaced.
  CleanupControlSocket(m_server);
  const std::string dir = m_dir.path() + "/open";
  // mkdir is subject to the umask, so chmod is what makes the directory world-writable.
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // A regular file sits on the socket path so the start has to replace it.
  std::ofstream(dir + "/control.sock") << "stale";
  auto server = StartControlServer(m_status, nullptr, nullptr, AtPath(dir + "/control.sock"));
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Starting the server must clear the group and other write bits on the directory.
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(CurlRequest(dir + "/control.sock", "GET", "/panes").body, "null");
  // Nothing is left behind from binding in a private directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  // Only the socket itself remains in the directory.
  EXPECT_EQ(entries, 1u);
  CleanupControlSocket(*server);
}

// Running out of descriptors for a while must not end the server's accepting for good.
TEST_F(ControlServerTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  // The client socket is created before the limit drops, since no new descriptor can be had
  // afterwards.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_socket.c_str());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 3;  // only standard input, output and error: every new descriptor fails
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // connect uses the descriptor opened earlier, so the client side needs no new one under the
  // tight limit.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  const std::string request = "GET /panes HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::this_thread::sleep_for(300ms);  // the server meets EMFILE meanwhile
  // The limit is restored before any assertion that could abort the test and leave the process
  // with too few descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  std::string reply;
  // Polls the nonblocking recv until the reply ends with the /panes body, null.
  testing::WaitUntil(
      [&] {
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) reply.append(buf, static_cast<size_t>(n));
        return reply.ends_with("null");
      },
      5s);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  // A fresh request also succeeds, so the server is still accepting after the exhaustion.
  EXPECT_EQ(Request("GET", "/panes").body, "null");
}

TEST_F(ControlServerTest, ListenFailureIsReported) {
  // A regular file used as a directory component makes the socket path impossible to create.
  const std::string blocked = m_dir.path() + "/file";
  std::ofstream(blocked) << "x";
  core::SharedStatus status;
  auto server = StartControlServer(status, nullptr, nullptr, AtPath(blocked + "/control.sock"));
  ASSERT_FALSE(server);
  // The error must name the socket file it failed on.
  EXPECT_NE(server.error().message.find("control.sock"), std::string::npos)
      << server.error().message;
}

}  // namespace
}  // namespace quorlane::control
