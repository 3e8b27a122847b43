/*
 * Picks the next pool by moving an index over a list whose first entry is the main pool, with a
 * failure count that starts again at each move.
 */
#include "pool_choice.hpp"

#include <utility>

namespace quenmar {

namespace {

constexpr unsigned failures_before_next_pool = 3;

}  // namespace

PoolChoice::PoolChoice(std::string pool, std::vector<std::string> backups) {
    pools_.push_back(std::move(pool));
    for (std::string& backup : backups) pools_.push_back(std::move(backup));
}

void PoolChoice::after(const ConnectionEnd& end) {
    if (on_backup() && end.logged_in) {
        index_ = 0;
        failures_ = 0;
        return;
    }
    if (end.kind != ConnectionEnd::Kind::failed) {
        failures_ = 0;
        return;
    }
    if (++failures_ == failures_before_next_pool) {
        // With two backups the index goes 0, 1, 2, 0; with none it stays 0.
        index_ = (index_ + 1) % pools_.size();
        failures_ = 0;
    }
}

}  // namespace quenmar
