/*
 * Keeps a position in a pool list plus a wait for each pool, and updates both from the way the
 * last connection ended. The wait is settled before any move, so a pool left behind keeps its
 * grown delay for a later visit.
 */
#include "pool_choice.hpp"

#include <algorithm>
#include <utility>

#include "time_limits.hpp"

namespace quenmar {

namespace {

constexpr unsigned failures_before_next_pool = 3;
constexpr unsigned longest_wait = 30;

}  // namespace

PoolChoice::PoolChoice(std::string pool, std::vector<std::string> backups) {
    pools_.push_back(Pool{std::move(pool)});
    for (std::string& backup : backups) pools_.push_back(Pool{std::move(backup)});
}

void PoolChoice::move_to(std::size_t index) {
    index_ = index;
    failures_ = 0;
}

unsigned PoolChoice::after(const ConnectionEnd& end) {
    const bool worked = end.received_job;
    Pool& pool = pools_[index_];
    const bool fresh_start =
        end.kind != ConnectionEnd::Kind::failed || (worked && end.lasted >= healthy_connection);
    const unsigned wait = fresh_start ? 1 : pool.delay;
    // Failures in a row wait 1, 2, 4, 8, 16, then 30 s; after a fresh start the next wait is 2.
    pool.delay = std::min(wait * 2, longest_wait);
    if (worked) failures_ = 0;

    const std::size_t from = index_;
    bool failing_back = false;
    if (working_) {
        const std::size_t back = *working_;
        // Cleared whatever the outcome, so the first pool gets a single try; if it sent a job,
        // index_ stays at 0.
        working_.reset();
        if (!worked) move_to(back);
    } else if (on_backup() && (worked || end.kind == ConnectionEnd::Kind::stay_limit)) {
        working_ = index_;
        move_to(0);
        failing_back = true;
    } else if (!worked && ++failures_ == failures_before_next_pool) {
        // With a single pool the modulo gives 0 again, so nothing moves, but the failure count
        // still restarts.
        move_to((index_ + 1) % pools_.size());
    }
    if (index_ == from) {
        last_move_ = PoolMove::none;
        return wait;
    }
    last_move_ = failing_back ? PoolMove::failback : PoolMove::failover;
    return 1;
}

}  // namespace quenmar
