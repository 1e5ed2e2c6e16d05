// Stands in for the executable in the plug-in directory test: prints PluginDir() as seen
// from wherever it was copied or linked to.
//   trace_child plugin-dir

#include <cstdio>
#include <string>

#include "telemetry/tracing.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "plugin-dir") {
    std::fprintf(stderr, "usage: trace_child plugin-dir\n");
    return 2;
  }
  std::printf("%s\n", quorlane::telemetry::PluginDir().c_str());
  return 0;
}
