// Viewer keyboard messages: which frames are consumed, which are typed, and the exact tmux
// command for each. A recording runner stands in for tmux here; keyboard_tmux_test.cpp
// types into a real pane.

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "relay/keyboard.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::relay {
namespace {

using Args = std::vector<std::string>;

const std::string kPin = "4821";
// The hash the relay expects when the configured PIN is kPin.
const std::string kHash = Sha256Hex(kPin);

// Used to show that an upper-case copy of the right hash is refused.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// JsonString escapes data and pane, while the hash goes in unescaped; paneId is added only when
// pane is non-empty, so the default targets the "main" window.
std::string inputMsg(const std::string& data, const std::string& hash,
                     const std::string& pane = "") {
  std::string msg =
      R"({"type":"input","data":)" + JsonString(data) + R"(,"pinHash":")" + hash + "\"";
  if (!pane.empty()) msg += R"(,"paneId":)" + JsonString(pane);
  return msg + "}";
}

std::string keyMsg(const std::string& key, const std::string& hash) {
  return R"({"type":"special-key","key":)" + JsonString(key) + R"(,"pinHash":")" + hash + "\"}";
}

// Lower-case, 64-character hex digests.
TEST(KeyboardTest, Sha256HexIsLowerCaseDigest) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KeyboardTest, ConsumesKeyboardMessagesAndTypesOnlyAcceptedInput) {
  // The length boundary: 4095 bytes of data are typed, while 4096 bytes are consumed but not
  // typed.
  const std::string big(4095, 'x');
  const std::string target = "quorlane-s1:main.0";
  struct Case {
    const char* name;
    std::string payload;
    std::string expected_hash;
    bool consumed;
    // nullopt means no tmux call may happen at all.
    std::optional<Args> typed;
  };
  // Every well-formed input or special-key message is consumed, accepted or refused; only frames
  // that are not such messages (wrong type, no type, not an object, data of the wrong kind) return
  // false and go on to ttyd. Targets are "<session>:<pane>.0", and pane ids such as "{last}" or
  // ones containing ':' are refused.
  const std::vector<Case> cases = {
      {"input", inputMsg("ls -la", kHash), kHash, true,
       Args{"send-keys", "-t", target, "-l", "--", "ls -la"}},
      {"input that looks like a key name stays literal", inputMsg("Enter", kHash), kHash, true,
       Args{"send-keys", "-t", target, "-l", "--", "Enter"}},
      {"4095 bytes", inputMsg(big, kHash), kHash, true,
       Args{"send-keys", "-t", target, "-l", "--", big}},
      {"4096 bytes", inputMsg(big + "x", kHash), kHash, true, std::nullopt},
      {"empty input", inputMsg("", kHash), kHash, true, std::nullopt},
      {"special key", keyMsg("C-c", kHash), kHash, true, Args{"send-keys", "-t", target, "C-c"}},
      {"key outside the set", keyMsg("C-x", kHash), kHash, true, std::nullopt},
      {"empty key", keyMsg("", kHash), kHash, true, std::nullopt},
      {"other pane", inputMsg("y", kHash, "pane2"), kHash, true,
       Args{"send-keys", "-t", "quorlane-s1:pane2.0", "-l", "--", "y"}},
      {"pane id naming a tmux special target", inputMsg("y", kHash, "{last}"), kHash, true,
       std::nullopt},
      {"pane id reaching another session", inputMsg("y", kHash, "x:0"), kHash, true, std::nullopt},
      {"no PIN configured", inputMsg("y", kHash), "", true, std::nullopt},
      {"no PIN configured, empty hash", inputMsg("y", ""), "", true, std::nullopt},
      {"upper-case hash", inputMsg("y", upper(kHash)), kHash, true, std::nullopt},
      {"wrong hash", inputMsg("y", Sha256Hex("0000")), kHash, true, std::nullopt},
      {"hash prefix", inputMsg("y", kHash.substr(0, 63)), kHash, true, std::nullopt},
      {"missing hash", R"({"type":"input","data":"y"})", kHash, true, std::nullopt},
      {"resize goes to ttyd", R"({"type":"resize"})", kHash, false, std::nullopt},
      {"no type", R"({"data":"y"})", kHash, false, std::nullopt},
      {"not JSON", "1{\"columns\":80}", kHash, false, std::nullopt},
      {"JSON array", "[1,2]", kHash, false, std::nullopt},
      {"type of wrong kind", R"({"type":1})", kHash, false, std::nullopt},
      {"data of wrong kind", R"({"type":"input","data":5,"pinHash":")" + kHash + "\"}", kHash,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Args> calls;
    const bool consumed =
        handleKeyboardInput(c.payload, c.expected_hash, "quorlane-s1", "main", [&](Args args) {
          calls.push_back(std::move(args));
          return Ok();
        });
    EXPECT_EQ(consumed, c.consumed);
    if (c.typed) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0], *c.typed);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// A failing tmux run still returns true, so the frame is not passed on to ttyd.
TEST(KeyboardTest, TmuxFailureStillConsumesTheFrame) {
  int calls = 0;
  EXPECT_TRUE(
      handleKeyboardInput(inputMsg("y", kHash), kHash, "quorlane-s1", "main", [&](Args) -> Status {
        ++calls;
        return Fail("exit status 1: can't find session: quorlane-s1");
      }));
  EXPECT_EQ(calls, 1);
}

TEST(KeyboardTest, PinHashComesFromEnvironment) {
  {
    testing::ScopedEnv pin("QUORLANE_KEYBOARD_PIN", kPin);
    EXPECT_EQ(KeyboardPinHash(), kHash);
  }
  // A PIN set to the empty value gives an empty hash, the expected_hash used by the "no PIN
  // configured" cases, where nothing is typed.
  testing::ScopedEnv pin("QUORLANE_KEYBOARD_PIN", "");
  EXPECT_EQ(KeyboardPinHash(), "");
}

}  // namespace
}  // namespace quorlane::relay
