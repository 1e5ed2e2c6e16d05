/*
 * Waits on a private condition variable whose predicate never holds, so only the stop or the
 * timeout ends it.
 */
#include "platform/sleep.hpp"

#include <condition_variable>
#include <mutex>

namespace quorlane {

bool SleepFor(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace quorlane
