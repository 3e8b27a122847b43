#pragma once
// --cpu-priority and --cpu-affinity applied to a thread as it starts, before
// its first hash: the hashing loop itself makes no system call.

#include <cstdint>

#include "config.hpp"

namespace quenmar {

// On a hashing thread (pool or benchmark mode), index `index`: the priority,
// and the CPU cpu_affinity[index % size]. A refused priority or CPU prints one
// "[ripiego] " line per run (each kind once) and the thread goes on with what
// the system allowed.
void place_hashing_thread(const MinerConfig& config, std::uint64_t index);

// On a dataset-building thread: the priority only.
void place_dataset_thread(const MinerConfig& config);

}  // namespace quenmar
