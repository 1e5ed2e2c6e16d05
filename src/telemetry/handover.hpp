#pragma once
// Claude Code removes every OTEL_* variable from the environment of the hooks it runs, while
// QUORLANE_* variables pass. So the exporter settings reach a hook twice: stream start puts
// each set OTEL_* setting into the broadcast's session also under a QUORLANE_* name
// (OTEL_EXPORTER_OTLP_X as QUORLANE_OTLP_X, any other OTEL_X as QUORLANE_OTEL_X), and a hook
// process takes the QUORLANE_* value wherever its OTEL_* variable is missing.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane::telemetry {

// The OTEL_* variables a hook process needs to export its spans where the orchestrator does.
inline constexpr const char* kHandedOverVariables[] = {
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_INSECURE",
    "OTEL_EXPORTER_OTLP_TRACES_INSECURE",
    "OTEL_EXPORTER_OTLP_PROTOCOL",
    "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
    "OTEL_EXPORTER_OTLP_TIMEOUT",
    "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
    "OTEL_SERVICE_NAME",
    "OTEL_RESOURCE_ATTRIBUTES",
    "OTEL_TRACES_SAMPLER",
    "OTEL_TRACES_SAMPLER_ARG",
};

// The QUORLANE_* name under which a variable of the list is handed over; "" for any other.
std::string HandOverName(std::string_view otel_name);

// The handed-over variables that are set in this process, as (QUORLANE_* name, value).
std::vector<std::pair<std::string, std::string>> HandOverEnvironment();

// Sets each handed-over OTEL_* variable that is unset or empty from its QUORLANE_* form,
// when that is set. Called by the hook role before tracing is set up.
void RestoreHandedOverEnvironment();

}  // namespace quorlane::telemetry
