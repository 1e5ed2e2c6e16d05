#pragma once
// The orchestrator role: lobby, control API, message loop, attach, signals and shutdown.

#include "app/orchestrator_options.hpp"

namespace quorlane::app {

// Runs until the user leaves the broadcast (or the lobby) or a signal arrives; returns the
// exit status.
int RunOrchestrator(const OrchestratorOptions& options);

}  // namespace quorlane::app
