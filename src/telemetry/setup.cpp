// Setting up, replacing and shutting down the process-wide tracing pipeline.

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {

std::pair<ShutdownFunc, Status> InitOTEL() {
  return {[] {}, Ok()};
}

Result<ShutdownFunc> ConfigureOTEL(const ShutdownFunc& old_shutdown, const std::string&, bool,
                                   const std::string&) {
  if (old_shutdown) old_shutdown();
  return ShutdownFunc{};
}

}  // namespace quorlane::telemetry
