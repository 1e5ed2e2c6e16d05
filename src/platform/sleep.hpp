#pragma once
// The one interruptible sleep of our tasks.

#include <chrono>
#include <stop_token>

namespace quorlane {

// Sleeps for the duration unless the stop is requested first; true when the full time passed.
bool SleepFor(std::stop_token stop, std::chrono::nanoseconds duration);

}  // namespace quorlane
