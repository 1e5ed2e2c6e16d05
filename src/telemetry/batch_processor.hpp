#pragma once
// Collects ended spans and hands them to the exporter in batches from one background thread,
// so opening and ending a span never waits on the network.

#include <condition_variable>
#include <deque>
#include <thread>

#include "telemetry/sdk.hpp"

namespace quorlane::telemetry {

struct BatchOptions {
  std::chrono::milliseconds schedule_delay{5000};   // OTEL_BSP_SCHEDULE_DELAY
  std::size_t max_queue = 2048;                     // OTEL_BSP_MAX_QUEUE_SIZE
  std::size_t max_batch = 512;                      // OTEL_BSP_MAX_EXPORT_BATCH_SIZE
  std::chrono::milliseconds export_timeout{30000};  // OTEL_BSP_EXPORT_TIMEOUT
  static BatchOptions FromEnv();
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource,
                     BatchOptions options);
  ~BatchSpanProcessor() override;

  // Queues the span; a full queue drops it.
  void OnEnd(SpanData&& span) override;
  // Exports everything queued so far; false when the deadline passed first.
  bool ForceFlush(Deadline deadline) override;
  // Flushes, then stops the thread. At the deadline a running export is abandoned.
  bool Shutdown(Deadline deadline) override;

  std::uint64_t Dropped() const;

 private:
  void run(std::stop_token stop);
  void exportBatch(std::vector<SpanData> batch, Deadline limit);

  std::unique_ptr<SpanExporter> m_exporter;
  const Resource m_resource;
  const BatchOptions m_options;

  mutable std::mutex m_mu;
  std::condition_variable_any m_wake;  // to the worker: work, flush or stop
  std::condition_variable m_done;      // from the worker: a flush finished
  std::deque<SpanData> m_queue;
  std::uint64_t m_flush_wanted = 0;
  std::uint64_t m_flush_done = 0;
  Deadline m_flush_deadline = Deadline::max();
  bool m_stopping = false;
  bool m_exited = false;
  std::uint64_t m_dropped = 0;

  std::stop_source m_abort;  // cuts a running export short at the shutdown deadline
  std::jthread m_thread;
};

}  // namespace quorlane::telemetry
