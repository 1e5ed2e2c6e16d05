/*
 * KeyDecoder turns raw terminal input bytes into key names. Push returns the keys completed so far
 * and keeps back bytes that may still begin a sequence, Pending reports whether it holds any, and
 * Flush gives out what it holds. The tests cover plain, control, escape-sequence and UTF-8 input,
 * malformed or overlong sequences that are dropped without swallowing the keys after them, and
 * input split across several Push calls.
 */
#include "ui/keys.hpp"

#include <gtest/gtest.h>

namespace quorlane::ui {
namespace {

TEST(KeyDecoderTest, NamesTheKeysTheTerminalSends) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"letters", "qjk", {"q", "j", "k"}},
      {"space bar", " ", {" "}},
      {"ctrl+c", "\x03", {"ctrl+c"}},
      {"enter as CR", "\r", {"enter"}},
      {"arrows (normal mode)", "\x1b[A\x1b[B", {"up", "down"}},
      {"arrows (application mode)", "\x1bOA\x1bOB", {"up", "down"}},
      {"tab and backspace", "\t\x7f", {"tab", "backspace"}},
      {"function keys", "\x1bOP\x1b[21~", {"f1", "f10"}},
      {"alt+letter", "\x1bx", {"alt+x"}},
      {"capital letter", "Q", {"Q"}},
      {"UTF-8 character", "é", {"é"}},
      {"page keys", "\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      // Sequences with intermediate bytes crash libtermkey; they are dropped before it.
      {"CSI with an intermediate byte", "\x1b[ Cq\x1b[?1(Cj", {"q", "j"}},
      {"8-bit CSI and SS3 bytes", "\x9b!\x8e\x8fHq\x8fH", {"!", "H", "q", "H"}},
      {"ESC and a dropped byte never join what follows", "\x1b\xff[\xff!A\xff", {"[", "!", "A"}},
      {"continuation bytes of real characters pass", "\xc4\x9b\xc3\xa9", {"ě", "é"}},
      {"control byte ends a CSI and counts", "\x1b[?\x09(C", {"tab", "(", "C"}},
      {"CSI cut short by a control byte", "\x1b[1\x03", {"ctrl+c"}},
      {"overlong CSI", "\x1b[" + std::string(100, '1') + "Ak", {"k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh decoder. Pending is false afterwards, so every case's bytes are fully
    // consumed.
    KeyDecoder decoder;
    EXPECT_EQ(decoder.Push(c.bytes), c.want);
    EXPECT_FALSE(decoder.Pending());
  }
}

TEST(KeyDecoderTest, LoneEscapeWaitsForMoreBytesThenFlushes) {
  KeyDecoder decoder;
  // A lone ESC may start a sequence, so it is held back until more bytes come or Flush is called.
  EXPECT_TRUE(decoder.Push("\x1b").empty());
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(decoder.Flush(), (std::vector<std::string>{"esc"}));
  EXPECT_FALSE(decoder.Pending());

  // A sequence split across reads still decodes as one key.
  EXPECT_TRUE(decoder.Push("\x1b[").empty());
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(decoder.Push("B"), (std::vector<std::string>{"down"}));
  // Escape twice: the first is a key of its own and cannot join what follows.
  EXPECT_EQ(decoder.Push("\x1b\x1b[A"), (std::vector<std::string>{"esc", "up"}));
}

TEST(KeyDecoderTest, LongInputIsDecodedWhole) {
  KeyDecoder decoder;
  std::string bytes(10000, 'j');
  // Ten thousand bytes give ten thousand keys; nothing is cut at a buffer limit.
  EXPECT_EQ(decoder.Push(bytes).size(), 10000u);
}

}  // namespace
}  // namespace quorlane::ui
