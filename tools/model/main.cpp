// quorlane-model: a scripted stand-in for the model API, so the real Claude Code runs
// offline against 127.0.0.1 (ANTHROPIC_BASE_URL=http://127.0.0.1:PORT).
// Usage: quorlane-model [--port PORT] [--log FILE]
// The first line on standard output is "quorlane-model listening on 127.0.0.1:PORT"; one
// line per request follows. --log appends every request as one JSON line. Tests script the
// replies with POST /_script/reply (see model/script.hpp) and read /_inspect/requests.

#include <cstdio>
#include <string>

#include "common/loopback_server.hpp"
#include "model/server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--port" || arg == "-p") && i + 1 < argc) {
      auto value = quorlane::tools::ParsePort(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "quorlane-model: invalid port: %s\n", argv[i]);
        return 1;
      }
      port = *value;
    } else if (arg == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quorlane-model [--port PORT] [--log FILE]\n");
      return 1;
    }
  }
  std::FILE* log = nullptr;
  if (!log_path.empty() && (log = std::fopen(log_path.c_str(), "ae")) == nullptr) {
    std::perror(("quorlane-model: " + log_path).c_str());
    return 1;
  }
  boost::asio::io_context io;
  quorlane::tools::model::Server server(io, log);
  if (!server.Listen(port)) return 1;
  server.Start();
  const int status = quorlane::tools::RunUntilSignal(io, "quorlane-model");
  if (log != nullptr) std::fclose(log);
  return status;
}
