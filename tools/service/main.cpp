// quorlane-service: a local stand-in for the broadcast web service, for tests and for trying
// a whole broadcast on one machine. Usage: quorlane-service [--port PORT] [--verbose]
// It listens on 127.0.0.1 only; port 0 (the default) picks a free port. The first line on
// standard output is "quorlane-service listening on 127.0.0.1:PORT"; one line per event
// follows.

#include <cstdio>
#include <string>

#include "common/loopback_server.hpp"
#include "service/server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "-p") && i + 1 < argc) {
      auto value = quorlane::tools::ParsePort(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "quorlane-service: invalid port: %s\n", argv[i]);
        return 1;
      }
      port = *value;
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: quorlane-service [--port PORT] [--verbose]\n");
      return 1;
    }
  }
  boost::asio::io_context io;
  quorlane::tools::service::Server server(io, verbose);
  if (!server.Listen(port)) return 1;
  server.Start();
  return quorlane::tools::RunUntilSignal(io, "quorlane-service");
}
