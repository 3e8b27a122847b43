#pragma once
// The monotonic clock the miner measures and waits with.

#include <chrono>
#include <cstdint>

namespace quenmar {

using MonotonicClock = std::chrono::steady_clock;

// A count of seconds from the command line as a duration, at most ten years, so
// that a deadline built on it cannot overflow the clock.
inline std::chrono::seconds whole_seconds(std::uint64_t secs) {
    constexpr std::uint64_t ten_years = 10ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(secs < ten_years ? secs : ten_years));
}

// Seconds between two readings of the monotonic clock; 0 when negative.
inline double seconds_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
    const double seconds = std::chrono::duration<double>(to - from).count();
    return seconds > 0 ? seconds : 0.0;
}

}  // namespace quenmar
