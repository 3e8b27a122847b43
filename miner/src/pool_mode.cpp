#include "pool_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "connection.hpp"
#include "console.hpp"
#include "context_slot.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

void print_banner(const MinerConfig& config) {
    print_out(texts::pool_title);
    print_out(fmt::format(texts::banner_pool, config.pool));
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
    ContextSlot slot;
    unsigned delay = 1;
    for (;;) {
        if (auto ended = run_pool_connection(config, slot)) {
            print_out(texts::closed_by_pool);
            delay = 1;
        } else {
            print_err(fmt::format(texts::retry, ended.error(), delay));
        }
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        delay = std::min(delay * 2, 30u);
    }
}

}  // namespace quenmar
