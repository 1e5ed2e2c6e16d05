/*
 * Queues ended spans under one mutex and exports them in batches from a single worker thread.
 * OnEnd fills the queue and wakes the worker when a batch is full; run otherwise exports on the
 * schedule_delay timer. ForceFlush and Shutdown raise m_flush_wanted and wait on m_done until the
 * worker's m_flush_done reaches their ticket or it has exited. Shutdown stops intake first; if its
 * deadline passes, m_abort cuts the running export short before the thread is joined.
 */
#include "telemetry/batch_processor.hpp"

#include "core/debug.hpp"
#include "telemetry/env.hpp"

namespace quorlane::telemetry {
namespace {

constexpr auto kDestructorLimit = std::chrono::seconds(5);

// A positive value of the variable, else the fallback.
std::int64_t positive(const char* name, std::int64_t fallback) {
  // EnvInt already falls back on negative or unparsable values; zero is rejected here too.
  const std::int64_t value = EnvInt(name, fallback);
  return value > 0 ? value : fallback;
}

}  // namespace

BatchOptions BatchOptions::FromEnv() {
  BatchOptions options;
  options.schedule_delay = std::chrono::milliseconds(
      positive("OTEL_BSP_SCHEDULE_DELAY", options.schedule_delay.count()));
  options.max_queue = static_cast<std::size_t>(
      positive("OTEL_BSP_MAX_QUEUE_SIZE", static_cast<std::int64_t>(options.max_queue)));
  options.max_batch = static_cast<std::size_t>(
      positive("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", static_cast<std::int64_t>(options.max_batch)));
  options.export_timeout = std::chrono::milliseconds(
      positive("OTEL_BSP_EXPORT_TIMEOUT", options.export_timeout.count()));
  return options;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, Resource resource,
                                       BatchOptions options)
    : m_exporter(std::move(exporter)), m_resource(std::move(resource)), m_options([&] {
        // A batch never exceeds the queue.
        if (options.max_batch > options.max_queue) options.max_batch = options.max_queue;
        // With max_queue 100 and max_batch 512 the batch becomes 100; a max_queue of 0 forces
        // max_batch to 1.
        if (options.max_batch == 0) options.max_batch = 1;
        return options;
      }()) {
  // The worker starts only after every member is initialised, since it reads them at once.
  m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  // A second Shutdown returns immediately, so an explicit earlier shutdown makes this a no-op.
  Shutdown(Clock::now() + kDestructorLimit);
}

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  std::lock_guard lock(m_mu);
  // Spans ending after shutdown began are ignored without counting as dropped.
  if (m_stopping) return;
  if (m_queue.size() >= m_options.max_queue) {
    ++m_dropped;
    return;
  }
  m_queue.push_back(std::move(span));
  // A full batch wakes the worker early instead of letting it wait for the timer.
  if (m_queue.size() >= m_options.max_batch) m_wake.notify_one();
}

bool BatchSpanProcessor::ForceFlush(Deadline deadline) {
  std::unique_lock lock(m_mu);
  if (m_exited) return true;
  // The ticket marks this request; the worker sets m_flush_done to the m_flush_wanted it saw when
  // the flush started, so a later request needs another pass.
  const std::uint64_t ticket = ++m_flush_wanted;
  // Concurrent flushes share one deadline, the one set by the latest caller.
  m_flush_deadline = deadline;
  m_wake.notify_one();
  // Returns true once the worker has exited, and false when the deadline comes first.
  return m_done.wait_until(lock, deadline, [&] { return m_flush_done >= ticket || m_exited; });
}

bool BatchSpanProcessor::Shutdown(Deadline deadline) {
  bool finished = true;
  {
    std::unique_lock lock(m_mu);
    if (m_stopping) return true;
    m_stopping = true;
    // Counts as a flush request, so the worker drains the queue before it leaves.
    ++m_flush_wanted;
    m_flush_deadline = deadline;
    m_wake.notify_one();
    finished = m_done.wait_until(lock, deadline, [&] { return m_exited; });
  }
  // Past the deadline the export in flight (or its retry wait) is cut short.
  if (!finished) m_abort.request_stop();
  // Joins even after the deadline; by then the abort token has asked the exporter to give up.
  if (m_thread.joinable()) m_thread.join();
  if (!finished) core::Debugf("[otel] shutdown deadline passed; unsent spans dropped");
  return finished;
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(m_mu);
  return m_dropped;
}

void BatchSpanProcessor::exportBatch(std::vector<SpanData> batch, Deadline limit) {
  // Flush batches end at the earlier of the export timeout and the caller's deadline; timer
  // batches get only the timeout.
  const Deadline deadline = std::min(Clock::now() + m_options.export_timeout, limit);
  auto status = m_exporter->Export(batch, m_resource, deadline, m_abort.get_token());
  // A failed batch is only logged; its spans are not queued again.
  if (!status)
    core::Debugf("[otel] export of {} spans failed: {}", batch.size(), status.error().message);
}

void BatchSpanProcessor::run(std::stop_token) {
  std::unique_lock lock(m_mu);
  auto next = Clock::now() + m_options.schedule_delay;
  auto takeBatch = [&] {
    const std::size_t n = std::min(m_queue.size(), m_options.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(m_queue.begin()),
                                std::make_move_iterator(m_queue.begin() + static_cast<long>(n)));
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
    return batch;
  };
  for (;;) {
    // Waits for the timer or an earlier reason: stopping, an open flush request or a full batch.
    m_wake.wait_until(lock, next, [&] {
      return m_stopping || m_flush_wanted > m_flush_done || m_queue.size() >= m_options.max_batch;
    });
    const bool flushing = m_stopping || m_flush_wanted > m_flush_done;
    const bool due = Clock::now() >= next;
    if (flushing) {
      const std::uint64_t ticket = m_flush_wanted;
      // Drains the whole queue batch by batch, including spans that arrive while the lock is
      // released for an export, until it is empty or aborted.
      while (!m_queue.empty() && !m_abort.stop_requested()) {
        auto batch = takeBatch();
        const Deadline limit = m_flush_deadline;
        lock.unlock();
        exportBatch(std::move(batch), limit);
        lock.lock();
      }
      // Every waiter holding this ticket or an earlier one is released.
      m_flush_done = ticket;
      m_done.notify_all();
    } else if (m_queue.size() >= m_options.max_batch || (due && !m_queue.empty())) {
      auto batch = takeBatch();
      lock.unlock();
      exportBatch(std::move(batch), Deadline::max());
      lock.lock();
    }
    // Leaves once stopping with nothing left, or when an abort leaves spans behind.
    if (m_stopping && (m_queue.empty() || m_abort.stop_requested())) break;
    // An early wake for a full batch keeps the timer: with a 5000 ms delay, a batch exported at 2
    // s still leaves the next timed export at 5 s.
    if (due || flushing) next = Clock::now() + m_options.schedule_delay;
  }
  // Spans left by an aborted shutdown are discarded here.
  m_queue.clear();
  m_exited = true;
  m_done.notify_all();
}

}  // namespace quorlane::telemetry
