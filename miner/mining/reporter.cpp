/*
 * Turns one connection's counts into a rate each period, sends it to the pool, then reports it to
 * the events. The loop keeps the last hash total, so a rate covers only the hashes since the
 * previous report. It waits on the link's board, whose stop ends it.
 */
#include "reporter.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "clock.hpp"
#include "texts.hpp"
#include "time_limits.hpp"

namespace quenmar {

std::string status_line(std::uint64_t elapsed_secs, double rate, std::uint64_t accepted, std::uint64_t sent,
                        std::int64_t height) {
    return fmt::format(texts::status_line, elapsed_secs, rate, accepted, sent, height);
}

std::uint64_t rounded_hashrate(double rate) {
    const double rounded = std::round(rate);
    // Casting NaN or an out-of-range double to an integer is undefined, so both ends are cut off
    // before the cast; 0.4 rounds to 0 and returns here, 2.5 goes on as 3.
    if (std::isnan(rounded) || rounded <= 0) return 0;
    // 2^64 is the first double beyond the range.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

void run_reporter(std::shared_ptr<PoolLink> link, Liveness& liveness, MinerEvents& events,
                  std::chrono::milliseconds period) {
    const auto start = MonotonicClock::now();
    if (link->board.stop_requested()) return;
    // Beats at each report: a period, then a send that may take line_send_limit.
    Heartbeat heartbeat =
        liveness.watch(reporter_allowed_silence(period));
    const double period_secs = std::chrono::duration<double>(period).count();
    std::uint64_t previous = 0;
    for (;;) {
        if (link->board.wait_for_stop(period)) return;
        const MiningCounts counts = link->since_start();
        // With a period of 10 s, 5000 hashes at the last report and 8000 now, the rate is 300 H/s.
        // The first report subtracts 0, as these counts begin with the link.
        const double rate = static_cast<double>(counts.hashes - previous) / period_secs;
        const std::int64_t height = link->board.current_height();
        (void)link->send_line(stat_message(counts.accepted, rounded_hashrate(rate), counts.sent));
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(MonotonicClock::now() - start);
        events.report(
            ReportFigures{static_cast<std::uint64_t>(elapsed.count()), rate, counts.accepted, counts.sent, height});
        heartbeat.beat();
        previous = counts.hashes;
        if (link->board.stop_requested()) return;
    }
}

}  // namespace quenmar
