/*
 * Tests the batching span processor against a fake exporter that records each batch's span names
 * in a shared state object and can be made to block. Each test builds a processor around a
 * FakeExporter with chosen BatchOptions and feeds spans through OnEnd. It then polls or locks the
 * shared state to check which batches were exported, in what order, and whether two exports ever
 * ran at once. The hold flag keeps an export in progress so that queue overflow, shutdown
 * deadlines and stop requests can be observed. The last two tests cover concurrent use across a
 * provider swap and reading the options from OTEL_BSP_* variables.
 */
#include "telemetry/batch_processor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::telemetry {
namespace {

using namespace std::chrono_literals;

// Records batches; while `hold` is set an export waits until released or stopped.
struct FakeExporterState {
  // Guards every field below, because the test thread and whichever thread calls Export both read
  // and write them.
  std::mutex mu;
  // The _any variant is needed because Export waits with a std::stop_token, and only
  // condition_variable_any has that wait overload.
  std::condition_variable_any cv;
  // A batch is appended on entry to Export, before any waiting, so a held export is already
  // visible here.
  std::vector<std::vector<std::string>> batches;  // span names per export
  // While true, Export blocks after recording its batch until release() clears it or a stop is
  // requested.
  bool hold = false;
  // Number of Export calls currently running; max_parallel keeps the highest value seen, so 1
  // means exports never overlapped.
  int in_export = 0;
  int max_parallel = 0;
  // Set when Export leaves its wait with a stop already requested.
  bool saw_stop = false;

  // Sums the spans over all recorded batches under the lock; tests poll this through WaitUntil.
  std::size_t spans() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  // Clears hold under the lock before notifying, so every waiting Export sees the predicate turn
  // true when it wakes.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

class FakeExporter : public SpanExporter {
 public:
  explicit FakeExporter(FakeExporterState& state) : m_state(state) {}
  // Records the names first and then waits, so a test can see a batch arrive while it is still
  // held; whether hold clears or stop fires, it returns Ok.
  Status Export(const std::vector<SpanData>& spans, const Resource&, Deadline,
                std::stop_token stop) override {
    std::unique_lock lock(m_state.mu);
    // Pre-increments in_export, then keeps the larger of the old maximum and the new count.
    m_state.max_parallel = std::max(m_state.max_parallel, ++m_state.in_export);
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    m_state.batches.push_back(names);
    m_state.cv.notify_all();
    // The stop_token overload returns when the predicate holds or a stop is requested, and
    // re-locks the mutex in both cases.
    m_state.cv.wait(lock, stop, [&] { return !m_state.hold; });
    // Checks the token directly instead of the wait's result, so a stop that arrives together with
    // a release is still recorded.
    if (stop.stop_requested()) m_state.saw_stop = true;
    --m_state.in_export;
    return Ok();
  }

 private:
  FakeExporterState& m_state;
};

SpanData named(const std::string& name) {
  SpanData span;
  span.name = name;
  return span;
}

// The exporter keeps a reference to state, so state must outlive the processor; every test
// declares it first for this reason.
std::unique_ptr<BatchSpanProcessor> makeProcessor(FakeExporterState& state, BatchOptions options) {
  return std::make_unique<BatchSpanProcessor>(std::make_unique<FakeExporter>(state), Resource{},
                                              options);
}

// Nothing here fills a batch, so only the 30 ms schedule delay can start this export within the 5
// s wait.
TEST(BatchSpanProcessorTest, ExportsWhenTheDelayPasses) {
  FakeExporterState state;
  BatchOptions options;
  options.schedule_delay = 30ms;
  auto processor = makeProcessor(state, options);
  processor->OnEnd(named("a"));
  processor->OnEnd(named("b"));
  EXPECT_TRUE(testing::WaitUntil([&] { return state.spans() == 2; }, 5s));
}

TEST(BatchSpanProcessorTest, AFullBatchGoesOutBeforeTheDelay) {
  FakeExporterState state;
  BatchOptions options;
  // An hour-long delay means only a full batch or an explicit flush can start an export in this
  // test.
  options.schedule_delay = std::chrono::hours(1);
  options.max_batch = 2;
  auto processor = makeProcessor(state, options);
  // With max_batch 2, "a" and "b" fill one batch and "c" stays queued.
  for (const char* name : {"a", "b", "c"}) processor->OnEnd(named(name));
  ASSERT_TRUE(testing::WaitUntil([&] { return state.spans() >= 2; }, 5s));
  {
    std::lock_guard lock(state.mu);
    // The first export carries exactly the first two spans, in the order they ended.
    EXPECT_EQ(state.batches[0], (std::vector<std::string>{"a", "b"}));
  }
  // The odd one waits for the delay or a flush.
  EXPECT_TRUE(processor->ForceFlush(Clock::now() + 5s));
  // 2 from the full batch plus 1 from the flush gives 3.
  EXPECT_EQ(state.spans(), 3u);
}

// Trace: hold blocks the first export on "taken"; the queue of 2 takes q1 and q2, x1 and x2 are
// dropped (Dropped 2); after release, max_batch 1 yields three one-span batches, none overlapping.
TEST(BatchSpanProcessorTest, FullQueueDropsAndExportsNeverOverlap) {
  FakeExporterState state;
  state.hold = true;
  BatchOptions options;
  options.schedule_delay = std::chrono::hours(1);
  options.max_queue = 2;
  options.max_batch = 1;
  auto processor = makeProcessor(state, options);
  processor->OnEnd(named("taken"));
  // Waits until "taken" has left the queue for the exporter, so both queue slots are free for the
  // next four spans.
  ASSERT_TRUE(testing::WaitUntil([&] { return state.spans() == 1; }, 5s));
  // The exporter is busy with "taken": two fit in the queue, the rest are dropped.
  for (const char* name : {"q1", "q2", "x1", "x2"}) processor->OnEnd(named(name));
  // Checked right after OnEnd returns, so the drop count has to be updated within OnEnd itself.
  EXPECT_EQ(processor->Dropped(), 2u);
  state.release();
  // Shutdown has to drain q1 and q2 before it returns, because the batches are compared straight
  // afterwards.
  EXPECT_TRUE(processor->Shutdown(Clock::now() + 5s));
  std::lock_guard lock(state.mu);
  const std::vector<std::vector<std::string>> want = {{"taken"}, {"q1"}, {"q2"}};
  EXPECT_EQ(state.batches, want);
  EXPECT_EQ(state.max_parallel, 1);
}

// Five spans sit queued under an hour's delay; Shutdown must export all five, and later calls must
// neither export "late" nor fail.
TEST(BatchSpanProcessorTest, ShutdownFlushesThenIgnoresNewSpans) {
  FakeExporterState state;
  BatchOptions options;
  options.schedule_delay = std::chrono::hours(1);
  auto processor = makeProcessor(state, options);
  for (int i = 0; i < 5; ++i) processor->OnEnd(named("s" + std::to_string(i)));
  EXPECT_TRUE(processor->Shutdown(Clock::now() + 5s));
  EXPECT_EQ(state.spans(), 5u);
  processor->OnEnd(named("late"));
  EXPECT_TRUE(processor->ForceFlush(Clock::now() + 1s));
  EXPECT_TRUE(processor->Shutdown(Clock::now() + 1s));  // a second call is harmless
  EXPECT_EQ(state.spans(), 5u);
}

TEST(BatchSpanProcessorTest, ShutdownDeadlineCutsAStuckExportShort) {
  FakeExporterState state;
  state.hold = true;  // the collector never answers
  BatchOptions options;
  options.schedule_delay = std::chrono::hours(1);
  auto processor = makeProcessor(state, options);
  processor->OnEnd(named("stuck"));
  // The held export never finishes, so a 200 ms deadline makes Shutdown return false.
  EXPECT_FALSE(processor->Shutdown(Clock::now() + 200ms));
  std::lock_guard lock(state.mu);
  // Shutdown requested a stop on the export's token, and in_export being 0 shows the export had
  // returned before Shutdown did.
  EXPECT_TRUE(state.saw_stop);
  EXPECT_EQ(state.in_export, 0);
}

// Spans opened and ended from several threads while the provider is replaced and the old one
// shut down: nothing crashes, nothing is exported twice, and every span ended before the
// swap reaches the old exporter.
TEST(BatchSpanProcessorTest, ManyThreadsAcrossAReconfiguration) {
  FakeExporterState old_state;
  FakeExporterState new_state;
  BatchOptions options;
  options.schedule_delay = 5ms;
  // 65536 slots, large enough that spans ended before the swap are not dropped, which the GE check
  // below depends on.
  options.max_queue = 1 << 16;
  auto provider = [&](FakeExporterState& state) {
    return std::make_shared<Provider>(Resource{}, Sampler{}, SpanLimits{},
                                      makeProcessor(state, options));
  };
  auto first = provider(old_state);
  InstallProvider(first);
  std::atomic<int> ended{0};
  int ended_before_swap = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each std::jthread is handed its own stop_token; the destructors at the end of the block
      // request stop and join.
      threads.emplace_back([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
          auto span = Tracer().StartSpan("quorlane.load");
          span.SetAttribute("i", i);
          span.End();
          ended.fetch_add(1);
          std::this_thread::sleep_for(20us);  // keeps the queue from overflowing
        }
      });
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return ended.load() >= 1000; }, 10s));
    // Read before the swap, so each counted span ended through the old provider.
    ended_before_swap = ended.load();
    InstallProvider(provider(new_state));
    // Shutting the old provider down after the swap drains what its processor still holds into
    // old_state.
    first->Shutdown(Clock::now() + 5s);
    const int target = ended.load() + 1000;
    ASSERT_TRUE(testing::WaitUntil([&] { return ended.load() >= target; }, 10s));
  }  // the threads stop here
  // This is the new provider by now; shutting it down flushes its queue before the counts are
  // read.
  CurrentProvider()->Shutdown(Clock::now() + 5s);
  // Puts the global back to none so later tests do not inherit this provider.
  InstallProvider(nullptr);
  EXPECT_GE(old_state.spans(), static_cast<std::size_t>(ended_before_swap));
  EXPECT_GT(new_state.spans(), 0u);
  // The sum can be below ended, since spans ending on the old provider after its shutdown are
  // ignored; above it would mean a span was exported twice.
  EXPECT_LE(old_state.spans() + new_state.spans(), static_cast<std::size_t>(ended.load()));
}

TEST(BatchSpanProcessorTest, OptionsFromEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    BatchOptions want;
  };
  auto options = [](long delay, std::size_t queue, std::size_t batch, long timeout) {
    BatchOptions o;
    o.schedule_delay = std::chrono::milliseconds(delay);
    o.max_queue = queue;
    o.max_batch = batch;
    o.export_timeout = std::chrono::milliseconds(timeout);
    return o;
  };
  // Cases: nothing set gives 5000/2048/512/30000; four valid numbers are taken as given; "soon"
  // and "-5" are rejected and leave every default in place.
  const std::vector<Case> cases = {
      {{}, options(5000, 2048, 512, 30000)},
      {{{"OTEL_BSP_SCHEDULE_DELAY", "100"},
        {"OTEL_BSP_MAX_QUEUE_SIZE", "10"},
        {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "4"},
        {"OTEL_BSP_EXPORT_TIMEOUT", "700"}},
       options(100, 10, 4, 700)},
      {{{"OTEL_BSP_SCHEDULE_DELAY", "soon"}, {"OTEL_BSP_MAX_QUEUE_SIZE", "-5"}},
       options(5000, 2048, 512, 30000)},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* name : {"OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_MAX_QUEUE_SIZE",
                             "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_BSP_EXPORT_TIMEOUT"}) {
      // All four variables are blanked first, so a value set in the test process cannot reach a
      // case that omits it.
      env.push_back(std::make_unique<testing::ScopedEnv>(name, ""));
    }
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(k, v));
    const BatchOptions got = BatchOptions::FromEnv();
    EXPECT_EQ(got.schedule_delay, c.want.schedule_delay);
    EXPECT_EQ(got.max_queue, c.want.max_queue);
    EXPECT_EQ(got.max_batch, c.want.max_batch);
    EXPECT_EQ(got.export_timeout, c.want.export_timeout);
  }
}

}  // namespace
}  // namespace quorlane::telemetry
