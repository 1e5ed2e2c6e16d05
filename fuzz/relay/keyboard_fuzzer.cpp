// Feeds arbitrary text frames to the keyboard handler with a known PIN, a recording tmux
// runner in place of tmux, and checks that only allowed commands would run.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/keyboard.hpp"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string hash = relay::Sha256Hex("1234");
  const std::string payload(reinterpret_cast<const char*>(data), size);
  // Also try the input with the right hash spliced in, so the fuzzer reaches the typing
  // branches without having to guess a digest.
  std::string with_pin = payload;
  if (const size_t at = with_pin.find("PIN"); at != std::string::npos)
    with_pin.replace(at, 3, hash);
  for (const std::string* text : {&payload, static_cast<const std::string*>(&with_pin)}) {
    relay::handleKeyboardInput(
        *text, hash, "quorlane-s1", "main", [](std::vector<std::string> args) -> Status {
          if (args.size() < 4 || args[0] != "send-keys" || args[1] != "-t")
            throw std::logic_error("bad command");
          if (args[2].rfind("quorlane-s1:", 0) != 0 || args[2].find(':', 12) != std::string::npos) {
            throw std::logic_error("target outside the session");
          }
          if (args[3] == "-l") {
            if (args.size() != 6 || args[4] != "--" || args[5].empty() ||
                args[5].size() > relay::kMaxKeyboardInput) {
              throw std::logic_error("bad literal input");
            }
          } else if (args.size() != 4 || !relay::IsAllowedSpecialKey(args[3])) {
            throw std::logic_error("key outside the set");
          }
          return Ok();
        });
  }
  return 0;
}
