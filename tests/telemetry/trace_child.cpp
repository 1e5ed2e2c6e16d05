// Stands in for a hook process in tests: sets tracing up from the environment, opens
// "quorlane.hook" under TRACEPARENT and prints the span's own traceparent.
//   trace_child span      — the above
//   trace_child plugin-dir — prints PluginDir()

#include <cstdio>
#include <cstdlib>
#include <string>

#include "telemetry/tracing.hpp"

int main(int argc, char** argv) {
  namespace telemetry = quorlane::telemetry;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "plugin-dir") {
    std::printf("%s\n", telemetry::PluginDir().c_str());
    return 0;
  }
  if (mode != "span") {
    std::fprintf(stderr, "usage: trace_child span|plugin-dir\n");
    return 2;
  }
  auto [shutdown, status] = telemetry::InitOTEL();
  if (!status) std::fprintf(stderr, "%s\n", status.error().message.c_str());
  const char* parent = std::getenv("TRACEPARENT");
  auto span = telemetry::Tracer().StartSpan(
      "quorlane.hook", telemetry::ContextFromTraceparent(parent ? parent : ""));
  span.SetAttribute("hook.type", "PreToolUse");
  std::printf("%s\n",
              telemetry::TraceparentFromContext(telemetry::Context::WithSpan(span)).c_str());
  span.End();
  shutdown();
  return 0;
}
