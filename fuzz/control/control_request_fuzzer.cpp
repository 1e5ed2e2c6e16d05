// Control API requests with arbitrary methods, targets and bodies: the handlers must answer
// every one without crashing. Input: first byte picks the method, then the target up to the
// first line feed, then the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/handlers.hpp"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static core::SharedStatus status;
  static control::Handlers handlers(
      status, [](core::UiMsg) { return true; },
      [](const std::string&, bool, const std::string&, const std::vector<std::string>&) {
        return Ok();
      },
      [](std::function<void()>, const std::string& endpoint, bool,
         const std::string&) -> Result<std::function<void()>> {
        if (endpoint.size() % 2 == 0) return Fail("otel exporter: refused");
        return std::function<void()>([] {});
      },
      [](std::function<void()> task) { task(); });
  {
    // The status record must stay well-formed however often change-server writes it.
    std::lock_guard lock(status.Mu);
    status.Panes.resize(status.Panes.size() % 3);
  }

  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t newline = input.find('\n');
  control::Request req;
  req.method(data[0] % 2 == 0 ? control::http::verb::post : control::http::verb::get);
  const std::string target = "/" + input.substr(0, newline);
  req.target(target);
  req.body() = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  const auto [path, query] = control::splitTarget(req.target());
  (void)handlers.Handle(req, path, control::parseQuery(query));
  (void)handlers.InitEvent();
  return 0;
}
