#pragma once
// The tracing SDK behind tracing.hpp: span records, the provider that opens them, the
// sampler, span limits and the processor and exporter interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "telemetry/tracing.hpp"

namespace quorlane::telemetry {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

std::uint64_t NowUnixNano();

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
  std::uint32_t dropped_attributes = 0;
};

// One finished (or running) span as the exporter sees it.
struct SpanData {
  SpanContext context;
  std::array<std::uint8_t, 8> parent_span_id{};  // all zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

struct Resource {
  Attributes attributes;
  std::string schema_url;
};

// Count and length limits of OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_EVENT_COUNT_LIMIT,
// OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT and OTEL_(SPAN_)ATTRIBUTE_VALUE_LENGTH_LIMIT.
struct SpanLimits {
  std::size_t attribute_count = 128;
  std::size_t event_count = 128;
  std::size_t event_attribute_count = 128;
  std::size_t value_length = 0;  // 0: no limit
  static SpanLimits FromEnv();
};

// OTEL_TRACES_SAMPLER / OTEL_TRACES_SAMPLER_ARG; the default follows the parent and samples
// every root.
struct Sampler {
  enum class Root { kAlwaysOn, kAlwaysOff, kRatio };
  Root root = Root::kAlwaysOn;
  bool parent_based = true;
  double ratio = 1.0;
  bool ShouldSample(const SpanContext& parent, const std::array<std::uint8_t, 16>& trace_id) const;
  static Sampler FromEnv();
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData&& span) = 0;
  // Both return false when the deadline passed first.
  virtual bool ForceFlush(Deadline deadline) = 0;
  virtual bool Shutdown(Deadline deadline) = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; gives up at the deadline or when stop is requested.
  virtual Status Export(const std::vector<SpanData>& spans, const Resource& resource,
                        Deadline deadline, std::stop_token stop) = 0;
};

// Owns the pipeline of one set-up: resource, sampler, limits and the processor.
class Provider : public std::enable_shared_from_this<Provider> {
 public:
  Provider(Resource resource, Sampler sampler, SpanLimits limits,
           std::unique_ptr<SpanProcessor> processor);
  ~Provider();

  Span StartSpan(std::string_view name, const Context& parent, SpanKind kind,
                 Attributes attributes);
  void OnEnd(SpanData&& span);
  bool ForceFlush(Deadline deadline);
  // Flushes and stops; spans ended afterwards are dropped. Only the first call does work.
  bool Shutdown(Deadline deadline);
  bool IsShutDown() const { return m_shut_down.load(); }

  const Resource& resource() const { return m_resource; }
  const SpanLimits& limits() const { return m_limits; }

 private:
  Resource m_resource;
  Sampler m_sampler;
  SpanLimits m_limits;
  std::unique_ptr<SpanProcessor> m_processor;
  std::atomic<bool> m_shut_down{false};
  std::mutex m_shutdown_mu;
};

// The process-wide provider; null means the no-op default.
std::shared_ptr<Provider> CurrentProvider();
void InstallProvider(std::shared_ptr<Provider> provider);
// Whether the W3C propagator is installed (after the first successful set-up).
bool PropagatorInstalled();
void InstallPropagator(bool on);

// The shared state behind a Span handle.
struct SpanState {
  SpanState(std::shared_ptr<Provider> owner, SpanData initial, bool is_recording);
  ~SpanState();
  void End();

  const std::shared_ptr<Provider> provider;  // null when not recording
  const bool recording;
  const SpanContext context;
  std::mutex mu;
  SpanData data;
  bool ended = false;
};

}  // namespace quorlane::telemetry
