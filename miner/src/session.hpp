#pragma once
// What the pool-mode run keeps from one connection to the next.

#include "context_slot.hpp"
#include "liveness.hpp"
#include "telemetry.hpp"
#include "worker_positions.hpp"

namespace quenmar {

// Owned by the pool-mode run for the life of the process and lent to each
// connection in turn.
struct Session {
    ContextSlot slot;            // the RandomX context of the last seed
    WorkerPositions positions;   // where each worker left the last job
    Telemetry telemetry;         // what the miner has done since it started
    Liveness liveness;           // the heartbeat of the thread that runs every connection
};

}  // namespace quenmar
