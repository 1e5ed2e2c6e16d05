// The provider of one tracing set-up, the process-wide slots and the sampler.

#include <strings.h>

#include <cmath>
#include <cstdlib>

#include "telemetry/env.hpp"
#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {
namespace {

// The fast path of every span while tracing is off reads only this flag.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_propagator{false};

// Never destroyed: a provider nobody shut down must not start a flush (and wait on the
// network) while the process is already tearing its statics down at exit.
std::atomic<std::shared_ptr<Provider>>& providerSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<Provider>>();
  return *slot;
}

constexpr auto kShutdownLimit = std::chrono::seconds(5);

}  // namespace

Provider::Provider(Resource resource, Sampler sampler, SpanLimits limits,
                   std::unique_ptr<SpanProcessor> processor)
    : m_resource(std::move(resource)),
      m_sampler(sampler),
      m_limits(limits),
      m_processor(std::move(processor)) {}

Provider::~Provider() {
  Shutdown(Clock::now() + kShutdownLimit);
}

void Provider::OnEnd(SpanData&& span) {
  // Spans open across a reconfiguration end on the stopped provider and are dropped.
  if (m_shut_down.load() || !m_processor) return;
  m_processor->OnEnd(std::move(span));
}

bool Provider::ForceFlush(Deadline deadline) {
  if (m_shut_down.load() || !m_processor) return true;
  return m_processor->ForceFlush(deadline);
}

bool Provider::Shutdown(Deadline deadline) {
  std::lock_guard lock(m_shutdown_mu);
  if (m_shut_down.exchange(true)) return true;
  return m_processor ? m_processor->Shutdown(deadline) : true;
}

std::shared_ptr<Provider> CurrentProvider() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  return providerSlot().load();
}

void InstallProvider(std::shared_ptr<Provider> provider) {
  const bool on = provider != nullptr;
  providerSlot().store(std::move(provider));
  g_installed.store(on, std::memory_order_release);
}

bool PropagatorInstalled() {
  return g_propagator.load(std::memory_order_acquire);
}
void InstallPropagator(bool on) {
  g_propagator.store(on, std::memory_order_release);
}

SpanTracer Tracer() {
  if (!g_installed.load(std::memory_order_acquire)) return SpanTracer();
  return SpanTracer(providerSlot().load());
}

// --- limits and sampler -----------------------------------------------------------------

SpanLimits SpanLimits::FromEnv() {
  SpanLimits limits;
  auto size = [](const char* name, std::size_t fallback) {
    return static_cast<std::size_t>(EnvInt(name, static_cast<std::int64_t>(fallback)));
  };
  limits.attribute_count = size("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT",
                                size("OTEL_ATTRIBUTE_COUNT_LIMIT", limits.attribute_count));
  limits.event_count = size("OTEL_SPAN_EVENT_COUNT_LIMIT", limits.event_count);
  limits.event_attribute_count =
      size("OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT",
           size("OTEL_ATTRIBUTE_COUNT_LIMIT", limits.event_attribute_count));
  limits.value_length =
      size("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", size("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", 0));
  return limits;
}

bool Sampler::ShouldSample(const SpanContext& parent,
                           const std::array<std::uint8_t, 16>& trace_id) const {
  if (parent_based && parent.IsValid()) return parent.IsSampled();
  switch (root) {
    case Root::kAlwaysOn:
      return true;
    case Root::kAlwaysOff:
      return false;
    case Root::kRatio: {
      if (ratio >= 1.0) return true;
      if (ratio <= 0.0) return false;
      // The low 8 bytes of the trace id, big-endian, against ratio * 2^63: processes that
      // share a trace make the same decision.
      std::uint64_t low = 0;
      for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
      const auto bound = static_cast<std::uint64_t>(ratio * std::ldexp(1.0, 63));
      return (low >> 1) < bound;
    }
  }
  return true;
}

Sampler Sampler::FromEnv() {
  Sampler sampler;
  const std::string name = EnvFirst({"OTEL_TRACES_SAMPLER"});
  const std::string arg = EnvFirst({"OTEL_TRACES_SAMPLER_ARG"});
  auto parseRatio = [&] {
    char* end = nullptr;
    const double value = std::strtod(arg.c_str(), &end);
    if (arg.empty() || end == arg.c_str() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
      return 1.0;
    }
    return value;
  };
  if (name == "always_on") {
    sampler.parent_based = false;
  } else if (name == "always_off") {
    sampler.parent_based = false;
    sampler.root = Root::kAlwaysOff;
  } else if (name == "traceidratio") {
    sampler.parent_based = false;
    sampler.root = Root::kRatio;
    sampler.ratio = parseRatio();
  } else if (name == "parentbased_always_off") {
    sampler.root = Root::kAlwaysOff;
  } else if (name == "parentbased_traceidratio") {
    sampler.root = Root::kRatio;
    sampler.ratio = parseRatio();
  }
  return sampler;
}

}  // namespace quorlane::telemetry
