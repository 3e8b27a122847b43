/*
 * Applies the configured priority and CPU binding to the calling thread and returns refusals as
 * data, so that the caller can go on and report each kind once.
 */
#include "thread_placement.hpp"

#include <fmt/format.h>

#include "cpu_list.hpp"
#include "cpu_priority.hpp"

namespace quenmar {

namespace {

std::optional<PriorityRefused> set_priority(const MinerConfig& config) {
    if (!config.cpu_priority) return std::nullopt;
    const PriorityOutcome outcome = set_thread_priority(*config.cpu_priority);
    if (outcome.applied == outcome.asked) return std::nullopt;
    return PriorityRefused{outcome.asked, outcome.applied};
}

}  // namespace

Placement place_hashing_thread(const MinerConfig& config, std::uint64_t index) {
    Placement placement{set_priority(config), std::nullopt};
    if (config.cpu_affinity.empty()) return placement;
    // The empty check above keeps this modulo from dividing by zero. With 3 CPUs listed, index 4
    // gets entry 1.
    const unsigned cpu = config.cpu_affinity[index % config.cpu_affinity.size()];
    if (auto pinned = pin_this_thread(cpu); !pinned) {
        placement.affinity = AffinityRefused{fmt::format("hash-{}", index), cpu, pinned.error()};
    }
    return placement;
}

Placement place_dataset_thread(const MinerConfig& config) { return Placement{set_priority(config), std::nullopt}; }

Placement PlacementRefusals::take(const Placement& placement) {
    Placement untold;
    // The flag is exchanged only when a refusal is present, so a placement without one does not
    // use up the single telling.
    if (placement.priority && !priority_told_.exchange(true)) untold.priority = placement.priority;
    if (placement.affinity && !affinity_told_.exchange(true)) untold.affinity = placement.affinity;
    return untold;
}

}  // namespace quenmar
