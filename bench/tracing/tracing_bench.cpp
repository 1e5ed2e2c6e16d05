// Cost of opening, annotating and ending a span: with tracing off (what every role pays),
// with tracing on but not sampled, and recorded (queued for a discarding exporter).
// The allocs/span counter counts heap allocations per span.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "telemetry/batch_processor.hpp"
#include "telemetry/sdk.hpp"
#include "telemetry/tracing.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// GCC 12 takes the replaced global operators below for a malloc/delete mismatch once they are
// inlined; they are a matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorlane::telemetry {
namespace {

class DiscardingExporter : public SpanExporter {
 public:
  Status Export(const std::vector<SpanData>&, const Resource&, Deadline, std::stop_token) override {
    return Ok();
  }
};

void install(Sampler sampler) {
  BatchOptions options;
  options.max_queue = 1 << 16;
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_unique<DiscardingExporter>(),
                                                        Resource{}, options);
  InstallProvider(
      std::make_shared<Provider>(Resource{}, sampler, SpanLimits{}, std::move(processor)));
  InstallPropagator(true);
}

void spanLoop(benchmark::State& state) {
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto span = Tracer().StartSpan("quorlane.hook");
    span.SetAttribute("hook.type", "PreToolUse");
    span.SetAttribute("failure.count", 3);
    span.End();
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/span"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["spans/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SpanTracingOff(benchmark::State& state) {
  InstallProvider(nullptr);
  InstallPropagator(false);
  spanLoop(state);
}
BENCHMARK(BM_SpanTracingOff);

void BM_SpanNotSampled(benchmark::State& state) {
  Sampler off;
  off.parent_based = false;
  off.root = Sampler::Root::kAlwaysOff;
  install(off);
  spanLoop(state);
  InstallProvider(nullptr);
}
BENCHMARK(BM_SpanNotSampled);

void BM_SpanRecorded(benchmark::State& state) {
  install(Sampler{});
  spanLoop(state);
  InstallProvider(nullptr);
}
BENCHMARK(BM_SpanRecorded);

void BM_TraceparentRoundTrip(benchmark::State& state) {
  InstallPropagator(true);
  const std::string value = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  for (auto _ : state) {
    benchmark::DoNotOptimize(TraceparentFromContext(ContextFromTraceparent(value)));
  }
  InstallPropagator(false);
}
BENCHMARK(BM_TraceparentRoundTrip);

}  // namespace
}  // namespace quorlane::telemetry

BENCHMARK_MAIN();
