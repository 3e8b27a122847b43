#pragma once

#include <chrono>

namespace quenmar {

using MonotonicClock = std::chrono::steady_clock;

// Seconds between two readings of the monotonic clock; 0 when negative.
inline double seconds_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
    const double seconds = std::chrono::duration<double>(to - from).count();
    return seconds > 0 ? seconds : 0.0;
}

}  // namespace quenmar
