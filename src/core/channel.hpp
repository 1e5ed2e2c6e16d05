#pragma once
// A bounded queue shared between tasks, with close. Offers that must not wait use TrySend;
// readers learn from an empty optional that the channel is closed and drained.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorlane::core {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : m_capacity(capacity) {}

  // Adds the item when there is room; false when full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(m_mu);
    if (m_closed || m_items.size() >= m_capacity) return false;
    m_items.push_back(std::move(item));
    m_cv.notify_all();
    return true;
  }

  // Waits for room; false when the channel was closed or the stop was requested.
  bool Send(T item, std::stop_token stop = {}) {
    // The callback is registered before the lock is taken: it runs at once when the stop
    // was already requested, and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(m_mu);
      m_cv.notify_all();
    });
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return m_closed || stop.stop_requested() || m_items.size() < m_capacity; });
    if (m_closed || stop.stop_requested()) return false;
    m_items.push_back(std::move(item));
    m_cv.notify_all();
    return true;
  }

  // Waits for an item; none when closed and empty, or when the stop was requested.
  std::optional<T> Receive(std::stop_token stop = {}) {
    // The callback is registered before the lock is taken: it runs at once when the stop
    // was already requested, and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(m_mu);
      m_cv.notify_all();
    });
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return !m_items.empty() || m_closed || stop.stop_requested(); });
    return popLocked();
  }

  // Waits at most the timeout; none on time-out, close or stop.
  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    // The callback is registered before the lock is taken: it runs at once when the stop
    // was already requested, and it takes the lock itself.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(m_mu);
      m_cv.notify_all();
    });
    std::unique_lock lock(m_mu);
    m_cv.wait_for(lock, timeout, [&] { return !m_items.empty() || m_closed || stop.stop_requested(); });
    return popLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(m_mu);
    return popLocked();
  }

  void Close() {
    std::lock_guard lock(m_mu);
    m_closed = true;
    m_cv.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(m_mu);
    return m_closed;
  }

  size_t Size() const {
    std::lock_guard lock(m_mu);
    return m_items.size();
  }

 private:
  std::optional<T> popLocked() {
    if (m_items.empty()) return std::nullopt;
    T item = std::move(m_items.front());
    m_items.pop_front();
    m_cv.notify_all();
    return item;
  }

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<T> m_items;
  size_t m_capacity;
  bool m_closed = false;
};

}  // namespace quorlane::core
