#pragma once
// A worker thread: searches nonces for the current job and submits shares.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "liveness.hpp"
#include "miner_events.hpp"
#include "pool_link.hpp"
#include "randomx_vm.hpp"
#include "worker_positions.hpp"

namespace quenmar {

// What every worker of a run is lent; all of it outlives the workers.
struct WorkerTools {
    WorkerPositions& positions;  // where each worker left the last jobs, across connections
    Liveness& liveness;          // where the worker's heartbeat is registered while it runs
    MinerEvents& events;         // told of a VM that cannot be made and a share that cannot be sent
    const DatasetPlacement& placement;
    CreateVm create_vm = randomx_create_vm;  // tests pass one that fails
};

// Worker `index` of `count` on one connection's `link` (`index` below the
// counters' workers(): it stores its running total of hashes there after each
// one). Made and run on the worker's own thread; run() returns once the
// board's stop is seen: after the current hash, or at once in a wait.
//
// It hashes the current job's header with RandomX first/next calls, starting
// from its slice of the nonce space, and takes each new publication at its
// next look (keeping its VM when the seed bytes are unchanged). A job it left
// before, also on an earlier connection, goes on where the positions say it
// was left, and every job it leaves is remembered there. A withdrawn job makes
// it let go of the job and its VM. Without a job, and while the board is
// paused (keeping its job, its place and its VM), it waits on the board, which
// wakes it at the next publication, stop or resume, and beats at least once
// per worker_beat meanwhile. A VM it cannot make is tried again after
// vm_retry_wait, or at once for a newer job. With a placement of more than one
// node, it binds itself to the node node_of_thread gives it (a refusal leaves
// it unbound, silently: the build said so) and hashes on that node's dataset.
class Worker {
public:
    Worker(std::shared_ptr<PoolLink> link, std::uint64_t index, std::uint64_t count, const WorkerTools& tools);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void run();

private:
    bool follow(BoardJob current);
    bool adopt(std::shared_ptr<const PoolJob> job);
    void drop_job();
    void leave_job();
    bool hash_until_change();
    void submit(std::uint32_t nonce);

    const std::shared_ptr<PoolLink> link_;
    JobBoard& board_;
    const std::uint64_t index_;
    const std::uint32_t slice_start_;
    const WorkerTools tools_;
    const std::size_t node_;  // whose dataset the worker's VMs use
    Heartbeat heartbeat_;
    std::atomic<std::uint64_t>& hashes_;  // this worker's running total, in the session's counters

    // The job in hand, from the publication the worker saw last.
    std::uint64_t seen_generation_ = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<const PoolJob> job_;
    RandomxVm vm_;  // keeps the context it was made from for as long as it lives
    Header header_{};

    // The nonce state. RandomX pipelines: hash_first takes an input and
    // returns nothing; each hash_next takes the next input and returns the
    // hash of the one before. So while pipeline_started_, the VM holds the
    // hash of nonce_ (the last nonce written into header_), and the hash a
    // call returns belongs to the nonce_ it replaces. A new header restarts
    // the pipeline; a pause keeps it. nonce_ only moves forward in the
    // worker's slice, and the next nonce hashed is the one after it.
    std::uint32_t nonce_;
    bool pipeline_started_ = false;
};

}  // namespace quenmar
