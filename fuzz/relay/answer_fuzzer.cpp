// Feeds arbitrary poll replies to the answer injection with recorded keys, the reply itself
// standing in for the pane's screen, and checks that only navigation keys, digits and typed
// text without control characters (line feeds aside) would reach tmux.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/answers.hpp"

using namespace quorlane;

namespace {

bool allowedKey(const std::string& key) {
  if (key == "Enter" || key == "Down" || key == "Up" || key == "Tab") return true;
  if (key.empty() || key.size() > 20) return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const relay::pendingAnswerResponse reply = relay::ParsePendingAnswer(body);
  relay::KeySender keys{
      [](const std::vector<std::string>& k) {
        if (k.size() == 1) {
          if (!allowedKey(k[0])) throw std::logic_error("unexpected key " + k[0]);
          return;
        }
        if (k.size() != 3 || k[0] != "-l" || k[1] != "--") throw std::logic_error("bad send-keys");
        for (char c : k[2]) {
          const auto b = static_cast<unsigned char>(c);
          if ((b < 0x20 && b != '\n') || b == 0x7f)
            throw std::logic_error("control character typed");
        }
      },
      [](std::chrono::milliseconds) {},
      [&body] { return body; },
  };
  telemetry::Span span;
  relay::InjectAnswer(reply, keys, span);
  return 0;
}
