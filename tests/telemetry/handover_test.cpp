// The exporter settings handed to hooks under QUORLANE_* names, past Claude Code's removal of
// every OTEL_* variable.
#include <gtest/gtest.h>

#include "collector.hpp"
#include "platform/format.hpp"
#include "telemetry/handover.hpp"

namespace quorlane::telemetry {
namespace {

using testing::ScopedEnv;

// OTLP exporter variables move to QUORLANE_OTLP_*, and the other handed-over OTEL_* names gain a
// QUORLANE_ prefix; log settings, the bare prefix and unrelated names map to empty.
TEST(HandOverTest, NamesFollowTheVariable) {
  const std::pair<const char*, const char*> cases[] = {
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "QUORLANE_OTLP_ENDPOINT"},
      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "QUORLANE_OTLP_TRACES_HEADERS"},
      {"OTEL_RESOURCE_ATTRIBUTES", "QUORLANE_OTEL_RESOURCE_ATTRIBUTES"},
      {"OTEL_TRACES_SAMPLER", "QUORLANE_OTEL_TRACES_SAMPLER"},
      // Only what a hook's exporter needs is handed over.
      {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", ""},
      {"OTEL_", ""},
      {"PATH", ""},
  };
  for (const auto& [otel, quorlane] : cases) EXPECT_EQ(HandOverName(otel), quorlane) << otel;
}

TEST(HandOverTest, HookTakesTheHandedOverValueOnlyWhereItsOwnIsMissing) {
  testing::CleanTracing clean;
  {
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318");
    ScopedEnv attributes("OTEL_RESOURCE_ATTRIBUTES", "quorlane.stream_id=ab12cd34");
    // Under CleanTracing only the two variables set here are set, so exactly those two come back
    // under their new names.
    const auto handed = HandOverEnvironment();
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{
                          {"QUORLANE_OTLP_ENDPOINT", "http://127.0.0.1:4318"},
                          {"QUORLANE_OTEL_RESOURCE_ATTRIBUTES", "quorlane.stream_id=ab12cd34"}}));
  }
  ScopedEnv endpoint("QUORLANE_OTLP_ENDPOINT", "http://127.0.0.1:4318");
  ScopedEnv protocol("QUORLANE_OTLP_PROTOCOL", "http/protobuf");
  ScopedEnv own_protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
  ScopedEnv empty_headers("QUORLANE_OTLP_HEADERS", "");
  // Copies each handed-over value into its OTEL_* name only when that name is unset: the endpoint
  // is copied, the hook's own json protocol is kept, and the empty headers value is not copied at
  // all.
  RestoreHandedOverEnvironment();
  EXPECT_EQ(Getenv("OTEL_EXPORTER_OTLP_ENDPOINT"), "http://127.0.0.1:4318");
  EXPECT_EQ(Getenv("OTEL_EXPORTER_OTLP_PROTOCOL"), "http/json");
  EXPECT_EQ(std::getenv("OTEL_EXPORTER_OTLP_HEADERS"), nullptr);
}

}  // namespace
}  // namespace quorlane::telemetry
