/*
 * Tests span recording against a Provider whose processor, RecordingProcessor, appends each ended
 * SpanData to the fixture's m_ended, so the vector lists spans in the order they ended. Each test
 * calls install(), optionally with SpanLimits or a Sampler; it builds that provider, installs it
 * with the propagator, and the test then starts spans through Tracer(). The tests cover attribute
 * replacement and limits, status precedence, UTF-8 repair, ending by the last handle, parent
 * links, sampling and dropping after Shutdown.
 */
#include <gtest/gtest.h>

#include "collector.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry/tracing.hpp"

namespace quorlane::telemetry {
namespace {

// Keeps ended spans in memory.
class RecordingProcessor : public SpanProcessor {
 public:
  // Holds a reference, so the vector must outlive the processor; ForceFlush and Shutdown report
  // success with nothing to do.
  explicit RecordingProcessor(std::vector<SpanData>& into) : m_into(into) {}
  void OnEnd(SpanData&& span) override { m_into.push_back(std::move(span)); }
  bool ForceFlush(Deadline) override { return true; }
  bool Shutdown(Deadline) override { return true; }

 private:
  std::vector<SpanData>& m_into;
};

class SpanTest : public ::testing::Test {
 protected:
  void install(SpanLimits limits = {}, Sampler sampler = {}) {
    m_provider = std::make_shared<Provider>(Resource{}, sampler, limits,
                                            std::make_unique<RecordingProcessor>(m_ended));
    InstallProvider(m_provider);
    InstallPropagator(true);
  }
  // Linear search by key; nullptr means the attribute was never stored or was dropped.
  const AttributeValue* attribute(const SpanData& span, const std::string& key) {
    for (const auto& [k, v] : span.attributes) {
      if (k == key) return &v;
    }
    return nullptr;
  }

  // m_ended is declared before m_provider, so the fixture's pointer to the provider is released
  // before the vector the processor writes into.
  testing::CleanTracing m_clean;
  std::vector<SpanData> m_ended;
  std::shared_ptr<Provider> m_provider;
};

TEST_F(SpanTest, AttributesEventsAndStatusAreRecorded) {
  install();
  auto span = Tracer().StartSpan("quorlane.capture_pane.failed", {}, SpanKind::kInternal,
                                 {{"session.id", std::string("ab12cd34")}});
  span.SetAttribute("failure.count", 3);
  // The size_t 4 replaces the int 3 under the same key and reads back as int64, leaving five
  // attributes: session.id, failure.count, pane.missing, tmux.windows and error.
  span.SetAttribute("failure.count", std::size_t{4});  // replaces, does not add
  span.SetAttribute("pane.missing", true);
  span.SetAttribute("tmux.windows", std::vector<std::string>{"main", "info"});
  span.SetAttribute("error", std::string("can't find pane"));
  span.AddEvent("permission_timed_out", {{"after.ms", 31000}});
  // Adds a second event, named exception, whose first attribute holds the message.
  span.RecordError("exit status 1");
  span.SetStatus(StatusCode::kError, "request failed");
  span.End();
  // This attribute and the second End are both ignored, so one span is recorded, without late.
  span.SetAttribute("late", "ignored");  // after End nothing changes
  span.End();

  ASSERT_EQ(m_ended.size(), 1u);
  const SpanData& data = m_ended[0];
  EXPECT_EQ(data.name, "quorlane.capture_pane.failed");
  EXPECT_EQ(data.attributes.size(), 5u);
  EXPECT_EQ(std::get<std::int64_t>(*attribute(data, "failure.count")), 4);
  EXPECT_EQ(std::get<bool>(*attribute(data, "pane.missing")), true);
  EXPECT_EQ(std::get<std::string>(*attribute(data, "session.id")), "ab12cd34");
  EXPECT_EQ(attribute(data, "late"), nullptr);
  ASSERT_EQ(data.events.size(), 2u);
  EXPECT_EQ(data.events[0].name, "permission_timed_out");
  EXPECT_EQ(data.events[1].name, "exception");
  EXPECT_EQ(std::get<std::string>(data.events[1].attributes[0].second), "exit status 1");
  EXPECT_EQ(data.status, StatusCode::kError);
  EXPECT_EQ(data.status_message, "request failed");
  EXPECT_GE(data.end_unix_nano, data.start_unix_nano);
  EXPECT_GT(data.start_unix_nano, 0u);
}

TEST_F(SpanTest, StatusFollowsPrecedence) {
  struct Case {
    std::string name;
    std::vector<std::pair<StatusCode, std::string>> calls;
    StatusCode want;
    std::string want_message;
  };
  // Ok is final: a later Error is ignored, and Ok keeps an empty message even after an Error with
  // text; Unset does not override Error, and a later Error replaces the earlier message.
  const std::vector<Case> cases = {
      {"error then ok", {{StatusCode::kError, "x"}, {StatusCode::kOk, "y"}}, StatusCode::kOk, ""},
      {"ok then error", {{StatusCode::kOk, ""}, {StatusCode::kError, "x"}}, StatusCode::kOk, ""},
      {"unset keeps error",
       {{StatusCode::kError, "x"}, {StatusCode::kUnset, ""}},
       StatusCode::kError,
       "x"},
      {"latest error",
       {{StatusCode::kError, "x"}, {StatusCode::kError, "y"}},
       StatusCode::kError,
       "y"},
  };
  install();
  for (const auto& c : cases) {
    auto span = Tracer().StartSpan(c.name);
    for (const auto& [code, text] : c.calls) span.SetStatus(code, text);
    span.End();
    ASSERT_FALSE(m_ended.empty());
    EXPECT_EQ(m_ended.back().status, c.want) << c.name;
    EXPECT_EQ(m_ended.back().status_message, c.want_message) << c.name;
  }
}

TEST_F(SpanTest, LimitsCountAndCutWhatTheyDrop) {
  SpanLimits limits;
  limits.attribute_count = 2;
  limits.event_count = 1;
  // Values are cut to 4 bytes: 123456 becomes 1234, and the second keeps h, the two-byte letter
  // and l, exactly 4 bytes; c exceeds attribute_count 2 and second exceeds event_count 1, each
  // counted once as dropped.
  limits.value_length = 4;
  install(limits);
  auto span = Tracer().StartSpan("quorlane.limits");
  span.SetAttribute("a", "123456");
  span.SetAttribute("b", "h\xC3\xA9llo");  // cut before the two-byte letter would split
  span.SetAttribute("c", "dropped");
  span.AddEvent("first");
  span.AddEvent("second");
  span.End();
  ASSERT_EQ(m_ended.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*attribute(m_ended[0], "a")), "1234");
  EXPECT_EQ(std::get<std::string>(*attribute(m_ended[0], "b")), "h\xC3\xA9l");
  EXPECT_EQ(m_ended[0].dropped_attributes, 1u);
  EXPECT_EQ(m_ended[0].events.size(), 1u);
  EXPECT_EQ(m_ended[0].dropped_events, 1u);
}

TEST_F(SpanTest, InvalidUtf8IsReplacedBeforeExport) {
  install();
  auto span = Tracer().StartSpan("quorlane.pane.died");
  // The explicit length 8 covers ok, two bad bytes and (end; each bad byte, including the lead
  // byte with no continuation byte after it, becomes the three-byte replacement character.
  span.SetAttribute("pane.last_capture", std::string("ok\xFF\xC3(end", 8));
  span.End();
  ASSERT_EQ(m_ended.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*attribute(m_ended[0], "pane.last_capture")),
            "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
}

TEST_F(SpanTest, LastHandleEndsTheSpan) {
  install();
  {
    // Nothing calls End: the span ends when the block closes and span, copy and the context
    // holding it are all gone.
    auto span = Tracer().StartSpan("quorlane.hook");
    auto copy = span;
    auto context = Context::WithSpan(copy);
  }
  ASSERT_EQ(m_ended.size(), 1u);
  EXPECT_EQ(m_ended[0].name, "quorlane.hook");
}

TEST_F(SpanTest, ChildrenJoinTheirParentsTrace) {
  install();
  auto parent = Tracer().StartSpan("quorlane.stream.start");
  auto child = Tracer().StartSpan("quorlane.tmux.send_keys", Context::WithSpan(parent));
  auto fresh = Tracer().StartSpan("quorlane.stream.stop");
  auto remote_child = Tracer().StartSpan(
      "quorlane.hook",
      ContextFromTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"));
  // Ending in this order puts child, fresh, remote child and parent at indices 0 to 3 of m_ended.
  for (auto* span : {&child, &fresh, &remote_child, &parent}) span->End();
  ASSERT_EQ(m_ended.size(), 4u);
  const SpanData& c = m_ended[0];
  const SpanData& f = m_ended[1];
  const SpanData& r = m_ended[2];
  const SpanData& p = m_ended[3];
  EXPECT_EQ(c.context.trace_id, p.context.trace_id);
  EXPECT_EQ(c.parent_span_id, p.context.span_id);
  EXPECT_FALSE(c.parent_remote);
  EXPECT_NE(c.context.span_id, p.context.span_id);
  EXPECT_NE(f.context.trace_id, p.context.trace_id);
  EXPECT_EQ(f.parent_span_id, (std::array<std::uint8_t, 8>{}));
  // Characters 3 to 34 of the header are the trace id, which the remote child inherits from the
  // extracted context.
  EXPECT_EQ(FormatTraceparent(r.context).substr(3, 32), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_TRUE(r.parent_remote);
}

TEST_F(SpanTest, SamplerDecidesWhatIsRecorded) {
  struct Case {
    std::string sampler;
    std::string parent;  // traceparent or ""
    bool want_recording;
  };
  const std::string sampled = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  const std::string unsampled = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";
  // The default follows the parent's sampled flag and records roots, always_on ignores an
  // unsampled parent, and parentbased_always_off drops roots but follows a sampled parent.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", unsampled, false},
      {"", sampled, true},
      {"always_on", unsampled, true},
      {"always_off", "", false},
      {"parentbased_always_off", "", false},
      {"parentbased_always_off", sampled, true},
      {"traceidratio", "", true},  // without an argument the ratio is 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sampler + " / " + c.parent);
    testing::ScopedEnv env("OTEL_TRACES_SAMPLER", c.sampler);
    install({}, Sampler::FromEnv());
    auto span = Tracer().StartSpan("quorlane.sampled", ContextFromTraceparent(c.parent));
    EXPECT_EQ(span.IsRecording(), c.want_recording);
    // Even an unrecorded span hands its trace on, with its own flags.
    const std::string traceparent = TraceparentFromContext(Context::WithSpan(span));
    ASSERT_EQ(traceparent.size(), 55u);
    // Characters from 53 on are the flags, 01 when recording and 00 otherwise, and the trace id is
    // inherited from any parent.
    EXPECT_EQ(traceparent.substr(53), c.want_recording ? "01" : "00");
    if (!c.parent.empty()) {
      EXPECT_EQ(traceparent.substr(3, 32), c.parent.substr(3, 32));
    }
  }
}

TEST_F(SpanTest, SpansEndingAfterShutdownAreDropped) {
  install();
  auto open_across = Tracer().StartSpan("quorlane.open");
  // Shuts down with a one-second deadline; the span opened before it is dropped when it ends, and
  // spans started afterwards do not record.
  m_provider->Shutdown(Clock::now() + std::chrono::seconds(1));
  open_across.End();
  auto later = Tracer().StartSpan("quorlane.later");
  EXPECT_FALSE(later.IsRecording());
  later.End();
  EXPECT_TRUE(m_ended.empty());
}

}  // namespace
}  // namespace quorlane::telemetry
