#include "pool_mode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "connection.hpp"
#include "console.hpp"
#include "context_slot.hpp"

namespace {

void print_banner(const MinerConfig& config) {
    print_out("== Orvex miner (OVX) ==");
    print_out("  pool    : " + config.pool);
    print_out("  worker  : " + config.worker);
    print_out(fmt::format("  thread  : {}", config.threads));
    print_out(fmt::format("  RandomX : {}",
                          config.full_mem ? "full-mem (~2 GB, veloce)" : "light (~256 MB, ~10x piu' lento)"));
    if (config.full_mem) print_out("  RAM     : servono ~2 GB liberi per il dataset (condiviso fra tutti i thread)");
    if (!config.large_pages) print_out("  nota    : senza huge pages perdi ~20-30%. Vedi tuning_cpu.sh");
    print_out("");
}

}  // namespace

void run_pool_mode(const MinerConfig& config) {
    print_banner(config);
    ContextSlot slot;
    unsigned delay = 1;
    for (;;) {
        if (auto ended = run_pool_connection(config, slot)) {
            print_out("[pool] connessione chiusa dal server, riprovo…");
            delay = 1;
        } else {
            print_err(fmt::format("[!!] {} — riprovo fra {}s", ended.error(), delay));
        }
        std::this_thread::sleep_for(std::chrono::seconds(delay));
        delay = std::min(delay * 2, 30u);
    }
}
