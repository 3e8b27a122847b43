#include "thread_placement.hpp"

#include <fmt/format.h>

#include <atomic>

#include "console.hpp"
#include "cpu_list.hpp"
#include "cpu_priority.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Every thread meets the same refusal: one line says it for all of them.
std::atomic<bool> priority_refusal_told{false};
std::atomic<bool> affinity_refusal_told{false};

void set_priority(const MinerConfig& config) {
    if (!config.cpu_priority) return;
    const PriorityOutcome outcome = set_thread_priority(*config.cpu_priority);
    if (outcome.applied != outcome.asked && !priority_refusal_told.exchange(true)) {
        print_err(fmt::format(texts::priority_fallback_notice, outcome.asked, outcome.applied));
    }
}

}  // namespace

void place_hashing_thread(const MinerConfig& config, std::uint64_t index) {
    set_priority(config);
    if (config.cpu_affinity.empty()) return;
    const unsigned cpu = config.cpu_affinity[index % config.cpu_affinity.size()];
    if (auto pinned = pin_this_thread(cpu); !pinned && !affinity_refusal_told.exchange(true)) {
        print_err(fmt::format(texts::affinity_fallback_notice, fmt::format("hash-{}", index), cpu, pinned.error()));
    }
}

void place_dataset_thread(const MinerConfig& config) { set_priority(config); }

}  // namespace quenmar
