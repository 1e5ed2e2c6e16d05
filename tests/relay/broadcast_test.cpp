// The broadcast relay between the ttyd stand-in and a service stand-in driven by the test,
// with tmux on a private server for the pane's size and viewers' keystrokes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "fake_service.hpp"
#include "platform/json.hpp"
#include "relay/broadcast.hpp"
#include "relay/keyboard.hpp"
#include "support/child_process.hpp"
#include "support/private_tmux.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::OutputOf;
using testing::TextsOf;
using Frames = std::vector<websocket::Frame>;

// Builds a WaitFrames predicate over the concatenated terminal output (the binary frames starting
// with "0", with that prefix dropped), so text split across several frames still matches.
auto outputHas(const std::string& text) {
  return [text](const Frames& f) { return OutputOf(f).find(text) != std::string::npos; };
}

// Counts only text frames whose whole payload equals text, so a frame that merely contains it is
// not counted; the cases compare the count with 0, 1 or "more than 0".
auto textCount(const std::string& text) {
  return [text](const Frames& f) {
    auto texts = TextsOf(f);
    return std::count(texts.begin(), texts.end(), text);
  };
}

class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest() {
    // A short pause between attempts keeps the reconnection and attempts-run-out cases well inside
    // their waits.
    options.retryPause = 50ms;
    // PaneSizeChangeGivesOneSizeFrame relies on this tick: a pane resize must show up within its 2
    // s wait.
    options.sizeInterval = 100ms;
    // Tests run without a terminal on standard input unless a case gives one.
    options.terminalSize = [] { return Result<TermSize>(Fail("inappropriate ioctl for device")); };
    // The relay dials whatever host the status names; the ServerHost assignment is made under Mu,
    // as every access to status in these tests is, because ClosingServerConnMovesToNewServerHost
    // changes it while the relay runs.
    std::lock_guard lock(status.Mu);
    status.ServerHost = service.host();
  }
  ~BroadcastTest() override { StopRelay(); }

  // Resets finished so a case can wait for ConnectBroadcast to return, which it does only after
  // its attempts run out or the stop token fires; maxAttempts defaults to 120 and is lowered to 3
  // by the giving-up cases.
  void StartRelay(int ttydPort, int maxAttempts = 120) {
    options.maxAttempts = maxAttempts;
    finished = false;
    relay = std::jthread([this, ttydPort](std::stop_token stop) {
      // Session "s1" and window "main" match the tmux session MakeWindow creates, and the
      // jthread's stop token lets StopRelay end the loop.
      ConnectBroadcast("s1", status, meta, ttydPort, "main", options, stop);
      finished = true;
    });
  }
  void StopRelay() {
    // request_stop returns false and does nothing when no thread was started, and the joinable
    // check covers the same case, so StopRelay is harmless on a fixture that never ran the relay.
    relay.request_stop();
    if (relay.joinable()) relay.join();
  }
  // A broadcast session with its "main" window of the given size, running command.
  void MakeWindow(const std::string& command, int w = 150, int h = 50) {
    // The session name "quorlane-s1" is the one the relay targets for session id "s1"; -x and -y
    // fix the pane size the relay reports as its size frame.
    auto r = tmux.Tmux({"new-session", "-d", "-s", "quorlane-s1", "-n", "main", "-x",
                        std::to_string(w), "-y", std::to_string(h), command});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  testing::TempDir home;
  // QUORLANE_HOME points into the case's temporary directory for the fixture's lifetime.
  testing::ScopedEnv quorlaneHome{"QUORLANE_HOME", home.path()};
  testing::ScopedEnv noJobMode{"ORVANTA_JOB_MODE", ""};
  testing::PrivateTmux tmux;
  FakeService service;
  // Shared with the relay thread; the tests read and write it only while holding status.Mu.
  core::SharedStatus status;
  // The test pushes metadata items with TrySend and watches Size fall to 0 to know the relay's
  // sender has taken them.
  std::shared_ptr<core::MetaChannel> meta =
      std::make_shared<core::MetaChannel>(core::kMetaChannelSize);
  RelayOptions options;
  // Atomic because the relay thread sets it and the test polls it.
  std::atomic<bool> finished{false};
  std::jthread relay;
};

// Each value is percent-encoded so '/', '&', '=' and spaces cannot add or split query parameters:
// "t&paneId=evil" becomes "t%26paneId%3Devil" and cannot override paneId; an empty token leaves
// out the token parameter; letters, digits, '.', '-' and '_' pass unchanged.
TEST(BroadcastPathTest, EscapesQueryValues) {
  struct Case {
    std::string session, broadcast, pane, token, path;
  };
  const std::vector<Case> cases = {
      {"s1", "s1", "main", "", "/api/lives/broadcast/ws?sessionId=s1&broadcastId=s1&paneId=main"},
      {"s1", "b1", "pane2", "eyJ.a-b_c",
       "/api/lives/broadcast/ws?sessionId=s1&broadcastId=b1&paneId=pane2&token=eyJ.a-b_c"},
      {"s1", "b/1&x=2", "m n", "t&paneId=evil",
       "/api/lives/broadcast/"
       "ws?sessionId=s1&broadcastId=b%2F1%26x%3D2&paneId=m%20n&token=t%26paneId%3Devil"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BroadcastPath(c.session, c.broadcast, c.pane, c.token), c.path);
  }
}

TEST_F(BroadcastTest, OutputReachesServiceUnchangedAndOtherFramesDoNot) {
  MakeWindow("cat");
  // A 100x30 terminal: the child's "stty size" prints rows then columns, hence the "30 100"
  // checked below.
  options.terminalSize = [] { return Result<TermSize>(TermSize{100, 30}); };
  options.token = [] { return Result<std::string>(std::string("tok")); };
  // Prints its pty size, then output with a colour escape to prove the bytes arrive unaltered,
  // then sleeps so the session stays up while the test inspects frames.
  testing::TtydProcess ttyd({"bash", "-c", "stty size; printf 'A\\033[31mB\\n'; exec sleep 60"});
  StartRelay(ttyd.port());

  auto conn = service.WaitConnection(0);
  ASSERT_TRUE(conn);
  // The status record's broadcast id is empty: the session id stands in for it.
  EXPECT_EQ(conn->target,
            "/api/lives/broadcast/ws?sessionId=s1&broadcastId=s1&paneId=main&token=tok");
  // "30 100": ttyd's first frame carried our terminal size to the child's pty.
  ASSERT_TRUE(service.WaitFrames(conn, outputHas("A\x1b[31mB"))) << OutputOf(service.Frames(conn));
  const Frames frames = service.Frames(conn);
  EXPECT_NE(OutputOf(frames).find("30 100"), std::string::npos) << OutputOf(frames);
  // Every binary frame that reached the service must be an output frame, whatever else ttyd sent.
  for (const auto& f : frames) {
    if (f.opcode == websocket::kBinary) {
      // ttyd's title ("1") and preferences ("2") stay local.
      EXPECT_EQ(f.payload.substr(0, 1), "0");
    }
  }
  {
    // Once output has flowed, the relay has recorded its service connection in status.
    std::lock_guard lock(status.Mu);
    EXPECT_TRUE(status.ServerConn != nullptr);
  }
}

// A scripted ttyd: the relay's first frame carries ttyd's credential and no size when there is
// no terminal; only output frames travel on; pings are answered; a close frame ends the
// connection and the next attempt follows.
TEST_F(BroadcastTest, OnlyTtydOutputFramesTravelOn) {
  MakeWindow("cat");
  // A second FakeService plays ttyd, so the test chooses each frame; its plain HTTP reply answers
  // the relay's GET /token with the credential.
  FakeService ttyd;
  ttyd.SetHttpReply(R"({"token": "cred-1"})");
  StartRelay(ttyd.port());
  auto tconn = ttyd.WaitConnection(0);
  ASSERT_TRUE(tconn);
  EXPECT_EQ(tconn->target, "/ws");
  // With the fixture's failing terminalSize the first frame is the text JSON carrying only
  // AuthToken, no columns or rows.
  ASSERT_TRUE(ttyd.WaitFrames(tconn, [](const Frames& f) { return !f.empty(); }));
  EXPECT_EQ(ttyd.Frames(tconn)[0].opcode, websocket::kText);
  EXPECT_EQ(ttyd.Frames(tconn)[0].payload, R"({"AuthToken":"cred-1"})");
  // Exactly one plain HTTP request so far: the token fetch for this attempt.
  ASSERT_EQ(ttyd.Requests().size(), 1u);
  EXPECT_TRUE(ttyd.Requests()[0].head.starts_with("GET /token HTTP/1.1"));

  auto sconn = service.WaitConnection(0);
  ASSERT_TRUE(sconn);
  // First bytes are the FIN bit plus an opcode: 0x81 text, 0x82 binary, 0x89 ping; text, a title
  // frame, an empty binary frame and the ping must all be dropped, and "0visible" sent last marks
  // that the earlier ones have had their turn.
  ASSERT_TRUE(ttyd.Send(tconn, 0x81, "text-from-ttyd"));
  ASSERT_TRUE(ttyd.Send(tconn, 0x82, "1window-title"));
  ASSERT_TRUE(ttyd.Send(tconn, 0x82, ""));
  ASSERT_TRUE(ttyd.Send(tconn, 0x89, "ping-1"));
  ASSERT_TRUE(ttyd.Send(tconn, 0x82, "0visible"));
  ASSERT_TRUE(service.WaitFrames(sconn, outputHas("visible")));
  // The ping is answered towards ttyd with a pong carrying the same payload.
  ASSERT_TRUE(ttyd.WaitFrames(tconn, [](const Frames& f) {
    return std::any_of(f.begin(), f.end(), [](const auto& x) {
      return x.opcode == websocket::kPong && x.payload == "ping-1";
    });
  }));
  // Text frames on the service side can only be the relay's own size frames, never ttyd's text.
  for (const auto& f : service.Frames(sconn)) {
    if (f.opcode == websocket::kBinary) {
      EXPECT_EQ(f.payload, "0visible");
    } else {
      EXPECT_EQ(f.opcode, websocket::kText);
      EXPECT_TRUE(f.payload.starts_with(R"({"columns":)")) << f.payload;
    }
  }

  // 0x88 is a close frame; the relay must end its service connection and begin another attempt
  // against ttyd.
  ASSERT_TRUE(ttyd.Send(tconn, 0x88, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(service.WaitEnded(sconn)) << "the service connection outlived ttyd's close";
  EXPECT_TRUE(ttyd.WaitConnection(1)) << "no next attempt after ttyd closed";
}

TEST_F(BroadcastTest, ViewerFramesGoToTtydAndKeyboardMessagesToTmux) {
  MakeWindow("cat");
  // The relay accepts keyboard messages only when pinHash equals the SHA-256 hex of this PIN.
  testing::ScopedEnv pin("QUORLANE_KEYBOARD_PIN", "4821");
  const std::string hash = Sha256Hex("4821");
  // Echoes each line it reads, and prints its terminal size whenever ttyd resizes it.
  testing::TtydProcess ttyd(
      {"bash", "-c", "trap 'stty size' WINCH; while :; do IFS= read -r l && echo \"got:$l\"; done"},
      {"-W"});
  StartRelay(ttyd.port());
  auto conn = service.WaitConnection(0);
  ASSERT_TRUE(conn);

  // An accepted input, an accepted special key, and an input carrying the hash of a different PIN
  // that must be refused.
  const std::string typed =
      R"({"type":"input","data":"typed-by-viewer","pinHash":")" + hash + "\"}";
  const std::string enter = R"({"type":"special-key","key":"Enter","pinHash":")" + hash + "\"}";
  const std::string refused =
      R"({"type":"input","data":"refused-text","pinHash":")" + Sha256Hex("0000") + "\"}";
  ASSERT_TRUE(service.Send(conn, 0x81, typed));
  ASSERT_TRUE(service.Send(conn, 0x81, enter));
  ASSERT_TRUE(service.Send(conn, 0x81, refused));
  ASSERT_TRUE(service.Send(conn, 0x81, R"(1{"columns":57,"rows":13})"));  // not keyboard: to ttyd
  // Binary "0..." is ttyd input; the child's read loop echoes "got:marker-1", and since it was
  // sent after the keyboard messages, seeing it means those were already handled.
  ASSERT_TRUE(service.Send(conn, 0x82, "0marker-1\r"));
  ASSERT_TRUE(service.WaitFrames(conn, outputHas("got:marker-1")))
      << OutputOf(service.Frames(conn));
  // The WINCH trap prints "13 57" (rows, columns) only if the "1{...}" resize frame reached ttyd.
  ASSERT_TRUE(service.WaitFrames(conn, outputHas("13 57"))) << OutputOf(service.Frames(conn));

  std::string screen;
  // The accepted input was typed into the cat pane through tmux.
  ASSERT_TRUE(tmux.WaitForText("quorlane-s1:main.0", "typed-by-viewer", 10s, &screen)) << screen;
  // cat printed the line back after Enter: the special key arrived as a key, not as text.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        screen = tmux.Capture("quorlane-s1:main.0");
        // Counts occurrences in the captured pane, polled for up to 5 s because cat's copy can
        // appear after the first capture.
        size_t n = 0;
        for (size_t at = screen.find("typed-by-viewer"); at != std::string::npos;
             at = screen.find("typed-by-viewer", at + 1)) {
          ++n;
        }
        return n == 2;
      },
      5s))
      << screen;
  // The refused message typed nothing into the pane.
  EXPECT_EQ(screen.find("refused-text"), std::string::npos);
  // Keyboard messages, accepted or refused, never reach ttyd (the marker came after them).
  const std::string out = OutputOf(service.Frames(conn));
  EXPECT_EQ(out.find("typed-by-viewer"), std::string::npos) << out;
  EXPECT_EQ(out.find("refused-text"), std::string::npos) << out;
}

TEST_F(BroadcastTest, PaneSizeChangeGivesOneSizeFrame) {
  MakeWindow("cat", 150, 50);
  testing::TtydProcess ttyd({"bash", "-c", "exec sleep 60"});
  StartRelay(ttyd.port());
  auto conn = service.WaitConnection(0);
  ASSERT_TRUE(conn);
  // The first size frame reports the 150x50 window MakeWindow created.
  ASSERT_TRUE(service.WaitFrames(
      conn, [](const Frames& f) { return textCount(R"({"columns":150,"rows":50})")(f) > 0; }));
  auto r = tmux.Tmux({"resize-window", "-t", "quorlane-s1:main", "-x", "120", "-y", "40"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Within one tick of the size task (100 ms here).
  ASSERT_TRUE(service.WaitFrames(
      conn, [](const Frames& f) { return textCount(R"({"columns":120,"rows":40})")(f) > 0; }, 2s));
  // Five more size ticks at 100 ms, to catch any repeated or extra size frame.
  std::this_thread::sleep_for(500ms);
  const auto texts = TextsOf(service.Frames(conn));
  // Exactly two text frames overall: one size frame per change and nothing while the size stays
  // the same.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"columns":150,"rows":50})",
                                             R"({"columns":120,"rows":40})"}));
}

TEST_F(BroadcastTest, ServiceCloseLeadsToReconnectionWithMetadataKept) {
  MakeWindow("cat");
  // A file in the case's home directory serves as a start signal to the ttyd child.
  const std::string flag = home.file("go");
  // Quiet until the test creates the flag file, then a line every 100 ms.
  testing::TtydProcess ttyd(
      {"bash", "-c",
       "while [ ! -e " + flag + " ]; do sleep 0.05; done; while :; do echo tick; sleep 0.1; done"});
  StartRelay(ttyd.port());
  auto first = service.WaitConnection(0);
  ASSERT_TRUE(first);
  // Delivered exactly once on the first service connection.
  ASSERT_TRUE(meta->TrySend(R"({"subtype":"stream_info"})"));
  ASSERT_TRUE(service.WaitFrames(
      first, [](const Frames& f) { return textCount(R"({"subtype":"stream_info"})")(f) == 1; }));

  // Sends the close frame only; it is the relay that must hang up.
  service.Close(first);
  // The relay reads nothing more from a service that said goodbye, and hangs up.
  ASSERT_TRUE(service.WaitEnded(first));
  // The sender takes this item while the service side is gone; it must not be lost.
  ASSERT_TRUE(meta->TrySend(R"({"subtype":"capabilities"})"));
  // A Size of 0 means the relay's sender has taken the item even though no service connection
  // exists.
  ASSERT_TRUE(testing::WaitUntil([&] { return meta->Size() == 0; }, 5s));
  std::this_thread::sleep_for(100ms);
  // Still one connection 100 ms later: the relay must not open a new service connection while ttyd
  // is silent.
  EXPECT_EQ(service.Connections(), 1u) << "the relay reconnected before ttyd had output";

  // Creating the flag starts the "tick" lines, which should trigger the reconnection.
  std::ofstream(flag).put('\n');
  auto second = service.WaitConnection(1);
  ASSERT_TRUE(second) << "no reconnection after the service closed";
  // The item taken during the outage is delivered on the new connection, exactly once.
  ASSERT_TRUE(service.WaitFrames(second, [](const Frames& f) {
    return textCount(R"({"subtype":"capabilities"})")(f) == 1;
  })) << "the metadata item taken during the outage was lost";
  ASSERT_TRUE(service.WaitFrames(second, outputHas("tick")));
  // An item already delivered on the first connection is not sent again.
  EXPECT_EQ(textCount(R"({"subtype":"stream_info"})")(service.Frames(second)), 0);
}

TEST_F(BroadcastTest, ClosingServerConnMovesToNewServerHost) {
  MakeWindow("cat");
  testing::TtydProcess ttyd({"bash", "-c", "while :; do echo tick; sleep 0.1; done"});
  StartRelay(ttyd.port());
  auto first = service.WaitConnection(0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(status.Mu);
        return status.ServerConn != nullptr;
      },
      5s));
  FakeService next;
  std::shared_ptr<core::Closeable> current;
  {
    std::lock_guard lock(status.Mu);
    status.ServerHost = next.host();
    current = status.ServerConn;
  }
  ASSERT_TRUE(current);
  // Closing the connection from outside, through the object kept in status, must make the relay
  // reconnect to the host status now names.
  current->Close();
  auto moved = next.WaitConnection(0);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(next.WaitFrames(moved, outputHas("tick")));
  EXPECT_TRUE(service.WaitEnded(first));
  std::lock_guard lock(status.Mu);
  // After the move, status holds the new connection object rather than the closed one.
  EXPECT_TRUE(status.ServerConn != current);
}

TEST_F(BroadcastTest, TtydGoneEndsConnectionAndAttemptsRunOut) {
  MakeWindow("cat");
  auto ttyd = std::make_unique<testing::TtydProcess>(
      std::vector<std::string>{"bash", "-c", "exec sleep 60"});
  // Only three attempts, so the relay gives up quickly once ttyd is gone.
  StartRelay(ttyd->port(), 3);
  auto conn = service.WaitConnection(0);
  ASSERT_TRUE(conn);
  ttyd.reset();  // stops the stand-in by its pid
  // Losing ttyd ends the service connection too.
  EXPECT_TRUE(service.WaitEnded(conn));
  ASSERT_TRUE(testing::WaitUntil([&] { return finished.load(); }, 10s))
      << "attempts did not run out";
  // The remaining attempts fail before dialing the service, so it saw only the first connection.
  EXPECT_EQ(service.Connections(), 1u);
  std::lock_guard lock(status.Mu);
  // When ConnectBroadcast returns, status no longer holds a service connection.
  EXPECT_FALSE(status.ServerConn);
}

TEST_F(BroadcastTest, RefusedUpgradeCountsAsAnAttempt) {
  MakeWindow("cat");
  // Every upgrade gets a 403 instead of 101.
  service.RefuseWith(403);
  testing::TtydProcess ttyd({"bash", "-c", "exec sleep 60"});
  StartRelay(ttyd.port(), 3);
  ASSERT_TRUE(testing::WaitUntil([&] { return finished.load(); }, 10s));
  // Three handshakes for three attempts: each refusal used one attempt before ConnectBroadcast
  // returned.
  EXPECT_EQ(service.Handshakes(), 3u);
  std::lock_guard lock(status.Mu);
  EXPECT_FALSE(status.ServerConn);
}

TEST_F(BroadcastTest, LinksInOutputArePostedOnce) {
  MakeWindow("cat");
  // Two URLs in the first line and the GitHub one again in the second.
  testing::TtydProcess ttyd(
      {"bash", "-c",
       "echo 'see https://github.com/acme/site/pull/7 and http://localhost:3000/app';"
       "echo 'again https://github.com/acme/site/pull/7'; exec sleep 60"});
  StartRelay(ttyd.port());
  auto conn = service.WaitConnection(0);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(service.WaitFrames(conn, outputHas("again")));
  // Waiting 300 ms more after the first POST catches any repeat: the repeated link must not be
  // posted again and the localhost link not at all.
  ASSERT_TRUE(service.WaitRequests(1));
  std::this_thread::sleep_for(300ms);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /api/lives/metadata HTTP/1.1"))
      << requests[0].head;
  EXPECT_EQ(requests[0].head.find("Authorization"), std::string::npos);
  auto body = ParseJson(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  EXPECT_EQ(JsonStr(*body, "type"), "metadata");
  EXPECT_EQ(JsonStr(*body, "subtype"), "url_detected");
  EXPECT_EQ(JsonStr(*body, "sessionId"), "s1");
  EXPECT_EQ(JsonStr(*body, "url"), "https://github.com/acme/site/pull/7");
  EXPECT_EQ(JsonStr(*body, "context"), "");
  // Milliseconds since the epoch; a count of seconds would be about a thousand times smaller than
  // this bound.
  EXPECT_GT(JsonInt(*body, "timestamp"), 1'000'000'000'000);  // milliseconds
}

}  // namespace
}  // namespace quorlane::relay
