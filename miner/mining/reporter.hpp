#pragma once
// The reporter thread: every period, a statistics line to the pool and a
// status line on standard output.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "liveness.hpp"
#include "pool_link.hpp"
#include "miner_events.hpp"
#include "time_limits.hpp"

namespace quenmar {

// Body of the reporter of one connection. After each period: sends the
// statistics message (its outcome ignored), then reports the figures to
// `events` (the console prints them as the status line); the figures are the
// connection's own (counts since it began). A stop ends the wait at once, and the reporter with it,
// without a report. It beats a heartbeat registered in `liveness` at each
// report. Tests shorten `period`; the rate is per second of the nominal
// period, not of the time measured.
void run_reporter(std::shared_ptr<PoolLink> link, Liveness& liveness, MinerEvents& events,
                  std::chrono::milliseconds period = report_period);

// "[{:>5}s] {:>8.1} H/s · share {}/{} · altezza {}"
std::string status_line(std::uint64_t elapsed_secs, double rate, std::uint64_t accepted, std::uint64_t sent,
                        std::int64_t height);

// The rate rounded half away from zero, as an unsigned 64-bit integer with
// saturation: NaN and negatives give 0, values above 2^64 - 1 give 2^64 - 1.
std::uint64_t rounded_hashrate(double rate);

}  // namespace quenmar
