#pragma once
// What the pool-mode run keeps from one connection to the next.

#include "context_slot.hpp"
#include "randomx.hpp"
#include "telemetry.hpp"
#include "worker_positions.hpp"

namespace quenmar {

// Owned by the pool-mode run for the life of the process and lent to each
// connection in turn.
struct Session {
    ContextSlot slot;            // the RandomX context of the last seed
    WorkerPositions positions;   // where each worker left the last job
    Telemetry telemetry;         // what the miner has done since it started
    DatasetPlacement placement;  // set before the first connection; one dataset per node when several
    bool binding_refusal_said = false;  // the "[ripiego]" line for NUMA binding is printed once
};

}  // namespace quenmar
