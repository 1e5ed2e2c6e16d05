/*
 * Maps the listed OTEL_* variables to QUORLANE_* names and back for hook processes.
 */
#include "telemetry/handover.hpp"

#include <cstdlib>

#include "platform/format.hpp"

namespace quorlane::telemetry {

std::string HandOverName(std::string_view otel_name) {
  bool listed = false;
  // Names outside kHandedOverVariables get "" even when they start with "OTEL_".
  for (const char* name : kHandedOverVariables) listed = listed || otel_name == name;
  if (!listed) return {};
  constexpr std::string_view kOtlp = "OTEL_EXPORTER_OTLP_";
  constexpr std::string_view kOtel = "OTEL_";
  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT becomes QUORLANE_OTLP_TRACES_ENDPOINT; OTEL_SERVICE_NAME
  // becomes QUORLANE_OTEL_SERVICE_NAME.
  if (otel_name.substr(0, kOtlp.size()) == kOtlp) {
    return "QUORLANE_OTLP_" + std::string(otel_name.substr(kOtlp.size()));
  }
  return "QUORLANE_OTEL_" + std::string(otel_name.substr(kOtel.size()));
}

std::vector<std::pair<std::string, std::string>> HandOverEnvironment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kHandedOverVariables) {
    // Empty values are not handed over, matching the rule that empty counts as unset.
    if (std::string value = Getenv(name); !value.empty()) {
      out.emplace_back(HandOverName(name), std::move(value));
    }
  }
  return out;
}

void RestoreHandedOverEnvironment() {
  for (const char* name : kHandedOverVariables) {
    // A non-empty OTEL_* value already present wins over its handed-over copy.
    if (!Getenv(name).empty()) continue;
    const std::string value = Getenv(HandOverName(name).c_str());
    if (!value.empty()) ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace quorlane::telemetry
