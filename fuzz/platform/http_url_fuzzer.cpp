// URLs and Location headers come from replies and settings: split the input into a base URL
// and a location, parse both and follow the location, and check what a request line and
// Host header would be built from.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http_direct.hpp"

namespace {

using namespace quorlane::http_detail;

void check(const Url& url) {
  for (const char c : url.target + url.authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();  // would split lines
  }
  if (url.host.empty() || url.target.empty() || url.target[0] != '/') std::abort();
  if (url.scheme != "http" && url.scheme != "https") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string base = input.substr(0, split);
  const std::string location = split == std::string::npos ? "" : input.substr(split + 1);
  auto url = ParseUrl(base);
  if (!url) return 0;
  check(*url);
  if (auto next = ParseUrl(ResolveLocation(base, location))) check(*next);
  return 0;
}
