#pragma once
// A worker thread: searches nonces for the current job and submits shares.

#include <cstdint>
#include <memory>

#include "liveness.hpp"
#include "miner_events.hpp"
#include "pool_link.hpp"
#include "randomx_vm.hpp"
#include "worker_positions.hpp"

namespace quenmar {

// Body of worker `index` of `count` on one connection (`index` below the
// counters' workers(): it stores its running total of hashes there after each
// one). Waits for the first job, then hashes the current job's header with
// RandomX first/next calls, starting from its slice of the nonce space, adopts
// each newly published job at its next check (keeping its VM when the seed
// bytes are unchanged), sends every share through `link`, and returns after
// `stop` is seen: after the current hash, or at the end of the current wait
// (200 ms idle, 1 s after a failed VM, at once when paused). A withdrawn job
// (JobBoard::withdraw) makes it drop the job and its VM and wait. While the
// board is paused (JobBoard::set_paused) it waits on the board without
// hashing, keeping its job, its place and its VM, and beats once a second so
// the watchdog holds. A job it left before, also on an earlier connection,
// goes on where `positions` says it was left, and every job it leaves is
// remembered there. It beats a heartbeat registered in `liveness` while it
// runs. A VM it cannot make and a share it cannot send are failures told to
// `events`. With a `placement` of more than one node, the worker binds itself to
// the node node_of_thread gives it (a refusal leaves it unbound, silently: the
// build said so) and hashes on that node's dataset. `create_vm` is
// randomx_create_vm; tests pass one that fails.
void run_worker(std::shared_ptr<PoolLink> link, std::uint64_t index, std::uint64_t count,
                WorkerPositions& positions, Liveness& liveness, MinerEvents& events, const DatasetPlacement& placement,
                CreateVm create_vm = randomx_create_vm);

}  // namespace quenmar
