// The upgrade handshake and concurrent use of a plain TCP connection, against a server on
// 127.0.0.1 run by the test.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "loopback.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::websocket {
namespace {

using testing::FdStream;
using testing::LoopbackServer;
using testing::ServerFrame;

// Maps each header line of an HTTP request head to its name and value. It skips the request line
// and stops at the blank line that ends the head. It assumes one space after each colon, and a
// repeated name keeps its last value.
std::map<std::string, std::string> headersOf(const std::string& head) {
  std::map<std::string, std::string> out;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    const std::string line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    out[line.substr(0, colon)] = line.substr(colon + 2);
    pos = end + 2;
  }
  return out;
}

// A client connection upgraded by the server, with the server's end in peer.
Result<Dialed> upgraded(LoopbackServer& server, std::shared_ptr<FdStream>& peer) {
  // The server side runs on its own thread because ConnectWithProtocol waits for the reply on this
  // one. peer is assigned inside the thread and is read only after the join.
  std::thread acceptor([&] {
    peer = std::make_shared<FdStream>(server.Accept());
    testing::ReadRequestHead(*peer);
    (void)peer->Write(testing::kUpgradeReply);
  });
  auto dialed = ConnectWithProtocol(server.address(), "/ws", "");
  acceptor.join();
  return dialed;
}

TEST(ConnectionTest, HandshakeRequestAndFramesThatCameWithTheReply) {
  struct Case {
    const char* name;
    bool with_protocol;
  };
  // Both entry points must produce the same upgrade request, differing in the path and in whether
  // a protocol header is sent.
  for (const Case c : {Case{"ConnectWithProtocol", true}, Case{"Connect", false}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::promise<std::string> head_seen;
    std::thread peer([&] {
      FdStream s(server.Accept());
      head_seen.set_value(testing::ReadRequestHead(s));
      // The reply and two frames in one write: the client must not lose them.
      ASSERT_TRUE(s.Write(std::string(testing::kUpgradeReply) + ServerFrame(0x81, "first") +
                          ServerFrame(0x82, std::string(3000, 'b'))));
      testing::PeerClosed(s.fd());
    });
    const std::string host = server.address();
    auto dialed =
        c.with_protocol ? ConnectWithProtocol(host, "/ws?x=1", "tty") : Connect(host, "/api/chat");
    ASSERT_TRUE(dialed) << dialed.error().message;
    const std::string head = head_seen.get_future().get();
    EXPECT_EQ(head.substr(0, head.find("\r\n")),
              c.with_protocol ? "GET /ws?x=1 HTTP/1.1" : "GET /api/chat HTTP/1.1");
    auto h = headersOf(head);
    EXPECT_EQ(h["Host"], host);
    EXPECT_EQ(h["Upgrade"], "websocket");
    EXPECT_EQ(h["Connection"], "Upgrade");
    EXPECT_EQ(h["Sec-WebSocket-Version"], "13");
    // The key is 16 bytes in base64. Six groups of three bytes give 24 characters, and the last
    // group holds one byte, so it ends in two padding signs.
    EXPECT_EQ(h["Sec-WebSocket-Key"].size(), 24u);
    EXPECT_TRUE(h["Sec-WebSocket-Key"].ends_with("=="));
    EXPECT_EQ(h.count("Sec-WebSocket-Protocol"), c.with_protocol ? 1u : 0u);
    if (c.with_protocol) {
      EXPECT_EQ(h["Sec-WebSocket-Protocol"], "tty");
    }

    // These frames came in the same write as the handshake reply, so the reader must start from
    // the bytes left after the head. The 3000-byte payload also needs the 16-bit length code.
    auto first = ReadFrame(*dialed->reader);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->opcode, kText);
    EXPECT_EQ(first->payload, "first");
    auto second = ReadMessage(*dialed->reader);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, std::string(3000, 'b'));
    dialed->conn->Close();
    peer.join();
  }
}

TEST(ConnectionTest, FailedHandshakeReportsAndClosesConnection) {
  struct Case {
    std::string reply;  // empty: the server hangs up without a reply
    std::string error;
  };
  // A 200 with a body still fails because only a 101 upgrades, and the SSH banner has no HTTP
  // status line. A reply without its closing blank line is followed by a write shutdown, so the
  // client meets end of stream inside the head.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ws handshake: status 200"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "ws handshake: status 403"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "ws handshake failed: malformed HTTP response"},
      {"", "ws handshake failed: EOF"},
      {"HTTP/1.1 101 Switching", "ws handshake failed: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    LoopbackServer server;
    std::atomic<bool> closed{false};
    std::thread peer([&] {
      FdStream s(server.Accept());
      testing::ReadRequestHead(s);
      if (c.reply.empty()) return;  // the destructor closes the socket
      ASSERT_TRUE(s.Write(c.reply));
      if (c.reply.find("\r\n\r\n") == std::string::npos) {
        ::shutdown(s.fd(), SHUT_WR);
      }
      // Records whether the client dropped the socket after refusing the reply.
      closed = testing::PeerClosed(s.fd());
    });
    auto dialed = ConnectWithProtocol(server.address(), "/ws", "tty");
    peer.join();
    ASSERT_FALSE(dialed);
    // Compared as a prefix, so the message may carry more detail after the expected text.
    EXPECT_EQ(dialed.error().message.substr(0, c.error.size()), c.error);
    if (!c.reply.empty()) {
      EXPECT_TRUE(closed) << "the client kept the connection open";
    }
  }
}

TEST(ConnectionTest, DialErrorsAreReturned) {
  int port;
  {
    // The port belongs to a server destroyed at the end of this block, so nothing is listening
    // there when the dial runs.
    LoopbackServer gone;
    port = gone.port();
  }
  auto dialed = ConnectWithProtocol("127.0.0.1:" + std::to_string(port), "/ws", "tty");
  ASSERT_FALSE(dialed);
  EXPECT_NE(dialed.error().message.find("connection refused"), std::string::npos)
      << dialed.error().message;
}

TEST(ConnectionTest, ConcurrentWritersNeverInterleaveFrames) {
  LoopbackServer server;
  constexpr int kWriters = 4;
  constexpr int kFrames = 150;
  std::shared_ptr<FdStream> peer;
  auto dialed = upgraded(server, peer);
  ASSERT_TRUE(dialed) << dialed.error().message;

  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        // Sizes cross every length code, so partial socket writes happen under load.
        const size_t size = 16 + static_cast<size_t>((i * 7919 + w * 104729) % 90000);
        std::string payload = std::to_string(w) + ":" + std::to_string(i) + ":";
        // The tag is at most six bytes ("3:149:") and size is at least 16, so resize only pads.
        // The padding letter names the writer.
        payload.resize(size, static_cast<char>('a' + w));
        ASSERT_TRUE(SendBinary(*dialed->conn, payload));
      }
    });
  }
  // Frames from all writers arrive on this one server end, so an interleaved write would show up
  // as a mixed payload or a broken header.
  Reader server_reader(peer);
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kFrames; ++n) {
    auto frame = ReadFrame(server_reader);
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_EQ(frame->opcode, kBinary);
    // The last byte is always padding, so it names the writer even if the tag was damaged.
    const int w = frame->payload.back() - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters) << "frame bytes mixed";
    const std::string tag = std::to_string(w) + ":" + std::to_string(next[w]) + ":";
    ASSERT_TRUE(frame->payload.starts_with(tag)) << "frames of one writer out of order";
    ASSERT_EQ(frame->payload.find_first_not_of(static_cast<char>('a' + w), tag.size()),
              std::string::npos);
    ++next[w];
  }
  // Clearing joins the jthreads, so every send has returned before the connection is closed.
  writers.clear();
  dialed->conn->Close();
}

TEST(ConnectionTest, CloseWakesBlockedReaderAndFailsWrites) {
  LoopbackServer server;
  std::shared_ptr<FdStream> peer;
  auto dialed = upgraded(server, peer);
  ASSERT_TRUE(dialed) << dialed.error().message;
  // The server sends nothing, so this read blocks until Close wakes it.
  auto reading = std::async(std::launch::async, [&] { return ReadFrame(*dialed->reader); });
  // Gives the reader time to enter its blocking read before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dialed->conn->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  // Once the connection is closed, a send reports failure.
  EXPECT_FALSE(SendText(*dialed->conn, "late"));
}

}  // namespace
}  // namespace quorlane::websocket
