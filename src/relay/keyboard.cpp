#include "relay/keyboard.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "workspace/tmux.hpp"

namespace quorlane::relay {
namespace {

constexpr std::array<std::string_view, 15> kSpecialKeys = {
    "Enter", "Escape", "Tab", "Up",  "Down", "Left", "Right", "BSpace",
    "Space", "C-c",    "C-d", "C-z", "C-a",  "C-e",  "C-l",
};

struct KeyboardMsg {
  std::string type;
  std::string data;
  std::string key;
  std::string paneId;
  std::string pinHash;
};

// Decodes a keyboard message; none for anything that is not a JSON object whose known
// members are strings (such frames belong to ttyd).
std::optional<KeyboardMsg> decode(std::string_view payload) {
  auto parsed = ParseJson(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  KeyboardMsg msg;
  const std::pair<const char*, std::string*> fields[] = {
      {"type", &msg.type},     {"data", &msg.data},       {"key", &msg.key},
      {"paneId", &msg.paneId}, {"pinHash", &msg.pinHash},
  };
  for (const auto& [name, out] : fields) {
    auto it = parsed->find(name);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return msg;
}

// Constant-time comparison, so the time taken tells a guesser nothing about the hash.
bool pinMatches(const std::string& given, const std::string& expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Pane ids are window names the orchestrator made ("main", "pane2"). A viewer's id with
// other characters could name tmux's special targets ("{last}", "%3", "!"), so it types
// nothing.
bool plainPaneId(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool IsAllowedSpecialKey(std::string_view key) {
  for (auto k : kSpecialKeys) {
    if (k == key) return true;
  }
  return false;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string KeyboardPinHash() {
  const std::string pin = Getenv("QUORLANE_KEYBOARD_PIN");
  return pin.empty() ? std::string() : Sha256Hex(pin);
}

bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId) {
  return handleKeyboardInput(
      payload, expectedPinHash, tmuxSession, paneId,
      [](std::vector<std::string> args) { return workspace::TmuxRun(std::move(args)); });
}

bool handleKeyboardInput(std::string_view payload, const std::string& expectedPinHash,
                         const std::string& tmuxSession, const std::string& paneId,
                         const TmuxRunner& tmux) {
  auto msg = decode(payload);
  if (!msg) return false;
  if (msg->type != "input" && msg->type != "special-key") return false;
  if (!pinMatches(msg->pinHash, expectedPinHash)) {
    core::Debugf("[keyboard] rejected: invalid PIN hash");
    return true;
  }
  if (!plainPaneId(msg->paneId)) {
    core::Debugf("[keyboard] rejected: pane id {}", Quote(msg->paneId));
    return true;
  }
  const std::string target =
      tmuxSession + ":" + (msg->paneId.empty() ? paneId : msg->paneId) + ".0";
  std::vector<std::string> args;
  if (msg->type == "input") {
    if (msg->data.empty() || msg->data.size() > kMaxKeyboardInput) return true;
    // -l: literal text, so "Enter" typed as text stays text; "--" ends the options.
    args = {"send-keys", "-t", target, "-l", "--", msg->data};
  } else {
    if (!IsAllowedSpecialKey(msg->key)) return true;
    args = {"send-keys", "-t", target, msg->key};
  }
  if (auto st = tmux(std::move(args)); !st) {
    core::Debugf("[keyboard] send-keys error: {}", st.error().message);
  }
  return true;
}

}  // namespace quorlane::relay
