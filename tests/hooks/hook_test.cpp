// The hook role's dispatch under its "quorlane.hook" span, run in-process with tracing on.
#include "hooks/hook.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "telemetry/collector.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::hooks {
namespace {

using testing::ScopedEnv;

// The real dispatch opens "quorlane.hook" under TRACEPARENT with the event word; a handler
// that throws is answered harmlessly, and its span still ends with the failure on it.
TEST(HookSpanTest, HandlerFailureIsHarmlessAndRecorded) {
  testing::CleanTracing clean;
  testing::Collector collector;
  ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url());
  const std::string parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  ScopedEnv traceparent("TRACEPARENT", parent);
  auto [shutdown, status] = telemetry::InitOTEL();
  ASSERT_TRUE(status) << status.error().message;

  auto failed = RunHookHandler("tool", []() -> HookOutcome { throw std::runtime_error("boom"); });
  auto fine = RunHookHandler("stop", [] { return HookOutcome{2, "out", "err"}; });
  shutdown();
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "quorlane hook tool: unexpected failure: boom\n");
  EXPECT_EQ(fine.status, 2);
  EXPECT_EQ(fine.out, "out");

  Json spans = collector.WaitForSpans(2);
  ASSERT_EQ(spans.size(), 2u) << spans.dump();
  for (const auto& span : spans) {
    EXPECT_EQ(span["name"], "quorlane.hook");
    EXPECT_EQ(span["traceId"], "0af7651916cd43dd8448eb211c80319c");
    EXPECT_EQ(span["parentSpanId"], "b7ad6b7169203331");
  }
  const Json& tool = spans[0]["attributes"]["hook.type"] == "tool" ? spans[0] : spans[1];
  const Json& stop = spans[0]["attributes"]["hook.type"] == "tool" ? spans[1] : spans[0];
  EXPECT_EQ(tool["status"]["code"], 2);
  EXPECT_EQ(tool["status"]["message"], "hook failed");
  ASSERT_EQ(tool["events"].size(), 1u);
  EXPECT_EQ(stop["attributes"]["hook.type"], "stop");
  EXPECT_EQ(stop["status"]["code"], 0);
}

}  // namespace
}  // namespace quorlane::hooks
