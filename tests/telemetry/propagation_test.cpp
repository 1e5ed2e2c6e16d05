/*
 * Checks the traceparent header code. ParseTraceparent decides which strings are valid and marks
 * what it returns as remote. FormatTraceparent writes a span context back, keeping only the
 * sampled flag. ContextFromTraceparent and TraceparentFromContext extract and inject headers but
 * stay inert until InstallPropagator(true) is called. The last two tests each hold a
 * testing::CleanTracing for their whole body and differ only in that call.
 */
#include <gtest/gtest.h>

#include "collector.hpp"
#include "platform/format.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::telemetry {
namespace {

// Version 00, a 32-digit trace id, a 16-digit span id and flags 01, all lower-case hex joined by
// dashes, give 2+1+32+1+16+1+2 = 55 characters.
constexpr const char* kValid = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(TraceparentTest, ParserAcceptsOnlyWellFormedValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Version cc may carry trailing dash-separated fields after the flags, but 00 may not, and cc
  // still needs a dash or the end right after the flags; version ff, upper-case hex, all-zero ids,
  // wrong field lengths, other separators and non-hex flags are each refused.
  const std::vector<Case> cases = {
      {kValid, true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {std::string(" ") + kValid + "\t", true},  // blanks around a header value are allowed
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later-fields", true},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00F067AA0BA902B7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e47366-0f067aa0ba902b7-01", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g", false},
      {"0-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTraceparent(c.value).has_value(), c.ok) << Quote(c.value);
  }
}

TEST(TraceparentTest, FormatRoundTripsAndKeepsOnlyTheSampledFlag) {
  auto parsed = ParseTraceparent(kValid);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->remote);
  EXPECT_TRUE(parsed->IsSampled());
  EXPECT_EQ(FormatTraceparent(*parsed), kValid);

  // Flags fe leave the low bit clear, so the context is unsampled and formatting writes 00,
  // dropping every other bit.
  auto other_flags = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-fe");
  ASSERT_TRUE(other_flags);
  EXPECT_FALSE(other_flags->IsSampled());
  EXPECT_EQ(FormatTraceparent(*other_flags),
            "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
}

TEST(TraceparentTest, NothingTravelsBeforeTracingIsSetUp) {
  testing::CleanTracing clean;
  EXPECT_FALSE(ContextFromTraceparent(kValid).HasParent());
  auto remote = ParseTraceparent(kValid);
  ASSERT_TRUE(remote);
  // A valid remote context still injects nothing while no propagator is installed.
  EXPECT_EQ(TraceparentFromContext(Context::WithRemote(*remote)), "");
  // With tracing off spans are no-ops and carry no identity either.
  auto span = Tracer().StartSpan("quorlane.stream.start");
  EXPECT_FALSE(span);
  EXPECT_FALSE(span.IsRecording());
  EXPECT_EQ(TraceparentFromContext(Context::WithSpan(span)), "");
  span.SetAttribute("session.id", "abc");  // must not crash
  span.End();
}

TEST(TraceparentTest, ExtractAndInjectOnceThePropagatorIsInstalled) {
  testing::CleanTracing clean;
  InstallPropagator(true);
  // Empty and truncated values give a context without a parent rather than an error.
  EXPECT_FALSE(ContextFromTraceparent("").HasParent());
  EXPECT_FALSE(ContextFromTraceparent("00-zz").HasParent());
  const Context context = ContextFromTraceparent(kValid);
  ASSERT_TRUE(context.HasParent());
  EXPECT_TRUE(context.GetSpanContext().remote);
  EXPECT_EQ(TraceparentFromContext(context), kValid);
  EXPECT_EQ(TraceparentFromContext(Context()), "");
}

}  // namespace
}  // namespace quorlane::telemetry
