// quorlane-service: a local stand-in for the broadcast web service, for tests and for trying
// a whole broadcast on one machine.
// Usage: quorlane-service [--port PORT] [--pin PIN] [--node-modules DIR] [--verbose]
// It listens on 127.0.0.1 only; port 0 (the default) picks a free port. The first line on
// standard output is "quorlane-service listening on 127.0.0.1:PORT"; one line per event
// follows. --pin fixes the PIN every broadcast start gets (else a random one); viewers type
// with it. The viewer page at /live/<id> loads xterm.js from DIR (default: the source tree's
// node_modules).

#include <cstdio>
#include <string>

#include "common/loopback_server.hpp"
#include "service/server.hpp"

int main(int argc, char** argv) {
  int port = 0;
  bool verbose = false;
  std::string pin;
  std::string node_modules = QUORLANE_SERVICE_NODE_MODULES;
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
    } else if (arg == "--pin" && i + 1 < argc && *argv[i + 1] != '\0') {
      pin = argv[++i];
    } else if (arg == "--node-modules" && i + 1 < argc) {
      node_modules = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: quorlane-service [--port PORT] [--pin PIN] [--node-modules DIR] "
                   "[--verbose]\n");
      return 1;
    }
  }
  boost::asio::io_context io;
  quorlane::tools::service::Server server(io, verbose, node_modules);
  if (!pin.empty()) server.SetStartPin(pin);
  if (!server.Listen(port)) return 1;
  server.Start();
  return quorlane::tools::RunUntilSignal(io, "quorlane-service");
}
