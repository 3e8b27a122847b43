#pragma once
// What the pool-mode run keeps from one connection to the next.

#include "context_slot.hpp"
#include "liveness.hpp"
#include "miner_events.hpp"
#include "mining_counters.hpp"
#include "randomx.hpp"
#include "pause_switch.hpp"
#include "thread_placement.hpp"
#include "worker_positions.hpp"

namespace quenmar {

// Owned by the pool-mode run for the life of the process and lent to each
// connection in turn.
struct Session {
    // `workers`: the hashing threads of every connection.
    explicit Session(std::size_t workers) : pause(events), counters(workers) {}

    EventFanout events;          // what happens, to the console and the monitoring; consumers added before the first connection
    ContextSlot slot;            // the RandomX context of the last seed
    WorkerPositions positions;   // where each worker left the last jobs
    PauseSwitch pause;           // whether the workers hash; tells `events` of each change
    MiningCounters counters;     // hashes and shares since the miner started
    Liveness liveness;           // the heartbeats of every thread: workers, reporter, the connection's reader
    DatasetPlacement placement;  // set before the first connection; one dataset per node when several
    bool binding_refusal_said = false;  // the "[ripiego]" line for NUMA binding is printed once
    PlacementRefusals placement_refusals;  // which refusals of a thread's placement were told

    // Reports what the system refused of a thread's placement, each kind once a run.
    void tell_placement(const Placement& placement) { quenmar::tell_placement(placement_refusals, placement, events); }
};

}  // namespace quenmar
