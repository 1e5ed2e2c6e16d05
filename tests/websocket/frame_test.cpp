// Frame encoding and decoding, against in-memory streams that hand out bytes in chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "loopback.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::websocket {
namespace {

// Hands out the bytes it holds at most chunk bytes per read, then end of stream.
class ChunkedStream : public ByteStream {
 public:
  // Serves bytes from a string, at most chunk bytes per Read, and returns 0 once all are handed
  // out, which the reader takes as end of stream. Each Write is kept as its own entry, so tests
  // can count frames. Only written is guarded by the mutex; Read takes no lock.
  ChunkedStream(std::string data, size_t chunk) : m_data(std::move(data)), m_chunk(chunk) {}
  Result<size_t> Read(char* out, size_t size) override {
    // Clamped to what is left, so a read at the end returns 0 and never copies past the data.
    const size_t n = std::min({size, m_chunk, m_data.size() - m_pos});
    std::memcpy(out, m_data.data() + m_pos, n);
    m_pos += n;
    ++reads;
    return n;
  }
  Status Write(std::string_view data) override {
    std::lock_guard lock(m_mu);
    written.push_back(std::string(data));
    return Ok();
  }
  void Close() override {}
  std::vector<std::string> written;
  int reads = 0;

 private:
  std::string m_data;
  size_t m_pos = 0;
  size_t m_chunk;
  std::mutex m_mu;
};

// Byte i is i*7+3 mod 256, so neighbouring bytes always differ. A mask applied at the wrong offset
// or a dropped byte then shows up as a mismatch.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(FrameTest, EncodeChoosesLengthCodeAndMasks) {
  struct Case {
    size_t length;
    size_t header;  // bytes before the payload, key included
    std::string length_bytes;
  };
  // The header is 2 bytes plus the 4-byte key, with 2 or 8 more length bytes once the length
  // passes 125 or 65535. The second byte carries the mask bit with the 7-bit length. Codes 126 and
  // 127 announce a big-endian 16- or 64-bit length that follows, so 125 fits directly, 126 needs
  // 16 bits and 65536 is the first that needs 64.
  const std::vector<Case> cases = {
      {0, 6, std::string("\x80", 1)},
      {125, 6, std::string("\xfd", 1)},
      {126, 8, std::string("\xfe\x00\x7e", 3)},
      {65535, 8, std::string("\xfe\xff\xff", 3)},
      {65536, 14, std::string("\xff\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
  };
  const std::array<uint8_t, 4> key = {0x11, 0x22, 0x33, 0x44};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string payload = pattern(c.length);
    const std::string frame = EncodeFrame(kBinary, payload, key);
    ASSERT_EQ(frame.size(), c.header + c.length);
    // FIN set with the binary opcode 2.
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
    EXPECT_EQ(frame.substr(1, c.length_bytes.size()), c.length_bytes);
    // The key sits right before the payload.
    EXPECT_EQ(frame.substr(c.header - 4, 4), "\x11\x22\x33\x44");
    for (size_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(static_cast<uint8_t>(frame[c.header + i]),
                static_cast<uint8_t>(payload[i]) ^ key[i % 4])
          << "byte " << i;
    }
    // The same frame read back, one byte per read of the stream.
    auto stream = std::make_shared<ChunkedStream>(frame, 1);
    Reader reader(stream);
    auto got = ReadFrame(reader);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->opcode, kBinary);
    EXPECT_EQ(got->payload, payload);
  }
}

TEST(FrameTest, ReadsServerFramesAcrossChunks) {
  struct Case {
    const char* name;
    uint8_t first;
    size_t length;
    uint8_t opcode;
  };
  // FIN and the reserved bits are ignored; continuation frames come through as opcode 0.
  const std::vector<Case> cases = {
      {"text", 0x81, 5, kText},
      {"binary-126", 0x82, 126, kBinary},
      {"binary-65536", 0x82, 65536, kBinary},
      {"continuation", 0x00, 3, kContinuation},
      {"rsv-bits", 0xF2, 10, kBinary},
      {"ping-empty", 0x89, 0, kPing},
      {"close", 0x88, 2, kClose},
  };
  // A 1-byte chunk splits every header and payload, and a 3-byte chunk splits headers in the
  // middle. The 1 MiB chunk hands over the whole wire at once, so the reader must keep the next
  // frame's bytes between calls.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
    std::string wire;
    // Server frames are joined into one stream and read back in order.
    for (const auto& c : cases) wire += testing::ServerFrame(c.first, pattern(c.length));
    auto stream = std::make_shared<ChunkedStream>(wire, chunk);
    Reader reader(stream);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      auto got = ReadFrame(reader);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->opcode, c.opcode);
      EXPECT_EQ(got->payload, pattern(c.length));
    }
    // A stream that ends exactly between frames gives plain EOF.
    auto end = ReadFrame(reader);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "EOF");
  }
}

TEST(FrameTest, TruncatedFramesFail) {
  const std::string full = testing::ServerFrame(0x82, pattern(300));
  // Cut inside the length, inside the payload, and right after the first byte.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{100}, full.size() - 1}) {
    SCOPED_TRACE(cut);
    auto stream = std::make_shared<ChunkedStream>(full.substr(0, cut), 7);
    Reader reader(stream);
    auto got = ReadFrame(reader);
    ASSERT_FALSE(got);
    // A frame that has begun but not finished reports unexpected EOF, not EOF.
    EXPECT_EQ(got.error().message, "unexpected EOF");
  }
}

TEST(FrameTest, RefusesDeclaredLengthAboveLimit) {
  struct Case {
    uint64_t length;
    bool ok;
  };
  for (const Case c : {Case{kMaxFrameLength, true}, Case{kMaxFrameLength + 1, false},
                       Case{uint64_t{1} << 62, false}, Case{~uint64_t{0}, false}}) {
    SCOPED_TRACE(c.length);
    // Binary opcode with length code 127, followed by the length as eight big-endian bytes.
    std::string wire("\x82\x7f", 2);
    for (int s = 56; s >= 0; s -= 8) wire.push_back(static_cast<char>((c.length >> s) & 0xFF));
    // The refused cases carry no payload, so their error must come from the declared length before
    // any payload is read. The values 1<<62 and all ones also test very large lengths.
    if (c.ok) wire += std::string(static_cast<size_t>(c.length), 'x');
    auto stream = std::make_shared<ChunkedStream>(wire, 1 << 20);
    Reader reader(stream);
    auto got = ReadFrame(reader);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->payload.size(), c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("ws frame too large"), std::string::npos);
    }
  }
}

TEST(FrameTest, SendFrameWritesOneMaskedFrameWithFreshKeys) {
  // An empty source, since only writes are checked here.
  auto stream = std::make_shared<ChunkedStream>("", 1);
  Connection conn(stream);
  ASSERT_TRUE(SendText(conn, "hello"));
  ASSERT_TRUE(SendBinary(conn, ""));
  ASSERT_TRUE(SendPong(conn, "p"));
  ASSERT_EQ(stream->written.size(), 3u);  // one write per frame
  // An empty frame is the 2-byte header and the 4-byte key.
  EXPECT_EQ(stream->written[1].size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(stream->written[0][0]), 0x81);
  EXPECT_EQ(static_cast<uint8_t>(stream->written[1][0]), 0x82);
  // FIN with the pong opcode 0xA.
  EXPECT_EQ(static_cast<uint8_t>(stream->written[2][0]), 0x8A);
  auto back = std::make_shared<ChunkedStream>(stream->written[0], 2);
  Reader reader(back);
  auto got = ReadFrame(reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "hello");
  // Keys come from a random source: many frames do not all share one key.
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(SendText(conn, "x"));
    // For a one-byte payload the key follows the two header bytes.
    keys.insert(stream->written.back().substr(2, 4));
  }
  EXPECT_GT(keys.size(), 1u);
}

TEST(FrameTest, DialPlanFollowsHostRule) {
  struct Case {
    std::string host;
    bool tls;
    std::string address;
    std::string server_name;
  };
  const std::vector<Case> cases = {
      {"live.example.test", true, "live.example.test:443", "live.example.test"},
      {"live.example.test:8443", true, "live.example.test:8443", "live.example.test"},
      {"localhost:3000", false, "localhost:3000", ""},
      {"127.0.0.1:7681", false, "127.0.0.1:7681", ""},
      {"localhost", false, "localhost", ""},
      {"127.0.0.2:80", true, "127.0.0.2:80", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const DialPlan plan = PlanDial(c.host);
    EXPECT_EQ(plan.tls, c.tls);
    EXPECT_EQ(plan.address, c.address);
    EXPECT_EQ(plan.server_name, c.server_name);
  }
}

}  // namespace
}  // namespace quorlane::websocket
