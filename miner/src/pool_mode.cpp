/*
 * Prints the settings, then runs one pool connection after another without end. Each round asks
 * the pool choice for an address, runs the connection until it ends, reports why, feeds the ending
 * back to the choice and sleeps before the next attempt.
 */
#include "pool_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "clock.hpp"
#include "connection.hpp"
#include "console.hpp"
#include "context_slot.hpp"
#include "pool_choice.hpp"
#include "texts.hpp"
#include "worker_positions.hpp"

namespace quenmar {

namespace {

void print_banner(const MinerConfig& config) {
    print_out(texts::pool_title);
    print_out(fmt::format(texts::banner_pool, config.pool));
    for (const std::string& backup : config.backup_pools) print_out(fmt::format(texts::banner_backup, backup));
    print_out(fmt::format(texts::banner_worker, config.worker));
    print_out(fmt::format(texts::banner_threads, config.threads));
    print_out(fmt::format(texts::banner_randomx, config.full_mem ? texts::banner_randomx_full : texts::banner_randomx_light));
    if (config.full_mem) print_out(texts::banner_ram);
    if (!config.large_pages) print_out(texts::banner_huge_pages_advice);
    print_out("");
}

}  // namespace

void run_pool_mode(const MinerConfig& config) {
    print_banner(config);
    // The slot and the positions live outside the loop, so each new connection is given the same
    // objects as the last.
    ContextSlot slot;
    WorkerPositions positions;
    PoolChoice choice(config.pool, config.backup_pools);
    unsigned delay = 1;
    for (;;) {
        PoolTarget target{choice.current(), std::nullopt};
        // Only a backup gets a time limit, and a failback_secs of 0 leaves even that one
        // unlimited.
        if (choice.on_backup() && config.failback_secs > 0) target.stay_limit = whole_seconds(config.failback_secs);
        const ConnectionEnd end = run_pool_connection(config, target, slot, positions);
        switch (end.kind) {
            case ConnectionEnd::Kind::closed_by_pool:
                print_out(texts::closed_by_pool);
                delay = 1;
                break;
            case ConnectionEnd::Kind::stay_limit:
                print_out(fmt::format(texts::failback, config.failback_secs, target.address, config.pool));
                delay = 1;
                break;
            case ConnectionEnd::Kind::failed:
                // Printed before the doubling below, so the line names the wait that really
                // follows.
                print_err(fmt::format(texts::retry, end.error, delay));
                break;
        }
        // Called once per connection, before current() is read again, since it counts failures in
        // a row.
        choice.after(end);
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        // Failures in a row from the start wait 1, 2, 4, 8, 16 and then 30 s each. After an ending
        // that reset the delay to 1, the pause is 1 s and a failure right after it waits 2 s.
        delay = std::min(delay * 2, 30u);
    }
}

}  // namespace quenmar
