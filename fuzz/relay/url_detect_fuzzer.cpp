// Feeds arbitrary output frames to the URL detector and checks what it reports.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "relay/url_detect.hpp"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  relay::UrlDetector detector(
      [](const std::string& u, const std::string&) {
        if (u.rfind("http", 0) != 0 || relay::isLocalURL(u)) throw std::logic_error("bad report");
      },
      relay::UrlClassifier{"claude.ai", "console.anthropic."});
  // Split the input into frames at 0xFF bytes.
  std::string frame = "0";
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      detector.Feed(frame);
      frame = "0";
    } else {
      frame.push_back(static_cast<char>(data[i]));
    }
  }
  detector.Feed(frame);
  return 0;
}
