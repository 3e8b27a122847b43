#pragma once
// --cpu-priority and --cpu-affinity applied to a thread as it starts, before
// its first hash: the hashing loop itself makes no system call.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "config.hpp"

namespace quenmar {

// The priority the system gave instead of --cpu-priority's.
struct PriorityRefused {
    int asked;
    int applied;
};

// A CPU of --cpu-affinity that a thread could not be bound to.
struct AffinityRefused {
    std::string thread;  // "hash-N"
    unsigned cpu;
    std::string reason;  // the system's text
};

// What the system refused a thread; the thread goes on with what it allowed.
struct Placement {
    std::optional<PriorityRefused> priority;
    std::optional<AffinityRefused> affinity;
};

// On a hashing thread (pool or benchmark mode), index `index`: the priority,
// and the CPU cpu_affinity[index % size].
[[nodiscard]] Placement place_hashing_thread(const MinerConfig& config, std::uint64_t index);

// On a dataset-building thread: the priority only.
[[nodiscard]] Placement place_dataset_thread(const MinerConfig& config);

// Every thread meets the same refusal: each kind is told once a run. Any
// thread may call take(); the first to meet a kind gets it.
class PlacementRefusals {
public:
    // The refusals of `placement` not told before.
    Placement take(const Placement& placement);

private:
    std::atomic<bool> priority_told_{false};
    std::atomic<bool> affinity_told_{false};
};

}  // namespace quenmar
