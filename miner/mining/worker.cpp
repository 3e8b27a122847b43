#include "worker.hpp"

#include <randomx.h>

#include <chrono>
#include <limits>
#include <thread>

#include "node_binding.hpp"
#include "nonce.hpp"
#include "time_limits.hpp"

namespace quenmar {

namespace {

constexpr auto idle_wait = std::chrono::milliseconds(200);

// The worker's own state; nothing here is shared.
struct WorkerState {
    std::uint64_t last_generation = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<const PoolJob> job;
    RandomxVm vm;  // keeps the context it was made from for as long as it lives
    Header header{};
    bool pipeline_started = false;
    std::uint32_t nonce = 0;        // last nonce given to the VM
    std::uint32_t pending = 0;      // nonce of the hash in flight
    std::uint64_t hashes = 0;       // done by this worker's index since the miner started, as published
};

// What a worker is told when it starts: who it is and what it may use.
struct WorkerSetup {
    std::uint64_t index;
    std::uint32_t slice_start;
    WorkerPositions& positions;
    CreateVm create_vm;
    std::size_t node;
    MinerEvents& events;  // whose dataset the worker's VMs use
};

// How far `nonce` is into the worker's slice: counters only move forward.
std::uint32_t distance(const WorkerSetup& setup, std::uint32_t nonce) { return nonce - setup.slice_start; }

// Leaves the current job, if any, remembering where the worker stood in it.
void leave_job(WorkerState& state, const WorkerSetup& setup) {
    if (state.job) setup.positions.remember(setup.index, *state.job, state.nonce);
}

enum class Adoption { adopted, no_vm };

// Makes `job` current, keeping the VM when its seed bytes match. A new VM is
// made before the old one goes, so a failure leaves the worker as it was. A
// job the worker hashed before, on this connection or an earlier one, goes on
// from where it was left, so no nonce is hashed twice.
Adoption adopt(WorkerState& state, std::shared_ptr<const PoolJob> job, const WorkerSetup& setup) {
    if (!state.vm || state.vm.context()->seed() != job->context->seed()) {
        auto vm = RandomxVm::create(job->context, setup.create_vm, setup.node);
        if (!vm) {
            setup.events.failure(VmRetry{setup.index, vm.error()});
            return Adoption::no_vm;
        }
        state.vm = std::move(vm.value());
    }
    leave_job(state, setup);
    if (auto left_at = setup.positions.position(setup.index, *job);
        left_at && distance(setup, *left_at) > distance(setup, state.nonce)) {
        state.nonce = *left_at;
    }
    state.header = job->header_template;
    state.pipeline_started = false;
    state.job = std::move(job);
    return Adoption::adopted;
}

// The job was withdrawn: the worker lets go of it and of its VM, so the
// context they hold can be freed, and waits for the next one.
void drop_job(WorkerState& state, const WorkerSetup& setup) {
    leave_job(state, setup);
    state.vm.reset();
    state.job.reset();
    state.pipeline_started = false;
}

// Hashes the current job until a new generation is published (false) or stop
// is requested (true). `pending` is the nonce whose hash is in flight.
bool hash_until_change(WorkerState& state, PoolLink& link, std::atomic<std::uint64_t>& published,
                       Heartbeat& heartbeat, MinerEvents& events) {
    JobBoard& board = link.board;
    MiningCounters& counters = link.counters;
    randomx_vm* const vm = state.vm.get();
    const Target& target = state.job->share_target;
    std::uint32_t nonce = state.nonce;
    std::uint64_t hashes = state.hashes;
    std::uint8_t hash[RANDOMX_HASH_SIZE];
    if (!state.pipeline_started) {
        nonce = next_nonce(nonce);
        write_nonce(state.header, nonce);
        randomx_calculate_hash_first(vm, state.header.data(), state.header.size());
        state.pending = nonce;
        state.pipeline_started = true;
    }
    bool stop = false;
    // Per hash: one 4-byte write, the hash, a reversed 32-byte comparison, one
    // relaxed store of the count on the worker's own cache line, one load of
    // stop and one of the generation; per 32 hashes, one heartbeat store. No
    // lock, no allocation.
    for (;;) {
        nonce = next_nonce(nonce);
        write_nonce(state.header, nonce);
        randomx_calculate_hash_next(vm, state.header.data(), state.header.size(), hash);
        if (meets_target(hash, target)) {
            counters.count_sent();
            if (auto sent = link.send_share(submit_message(state.job->job_id, state.pending)); !sent) {
                events.failure(ShareSendFailed{sent.error()});
            }
        }
        published.store(++hashes, std::memory_order_relaxed);
        if (hashes % 32 == 0) heartbeat.beat();
        if (board.stop_requested()) {
            stop = true;
            break;
        }
        state.pending = nonce;
        if (board.generation() != state.last_generation) break;
    }
    state.nonce = nonce;
    state.hashes = hashes;
    return stop;
}

}  // namespace

void run_worker(std::shared_ptr<PoolLink> link, std::uint64_t index, std::uint64_t count, WorkerPositions& positions,
                Liveness& liveness, MinerEvents& events, const DatasetPlacement& placement, CreateVm create_vm) {
    JobBoard& board = link->board;
    if (board.stop_requested()) return;

    std::size_t node = 0;
    if (placement.nodes.size() > 1) {
        node = node_of_thread(placement.nodes, index);
        if (placement.binder) (void)placement.binder->bind_thread(placement.nodes[node]);
    }
    const WorkerSetup setup{index, slice_start(index, count), positions, create_vm, node, events};
    Heartbeat heartbeat = liveness.watch(worker_allowed_silence);
    std::atomic<std::uint64_t>& published = link->counters.worker_hashes(index);
    WorkerState state;
    state.nonce = setup.slice_start;
    state.hashes = published.load(std::memory_order_relaxed);
    for (;;) {
        heartbeat.beat();
        if (board.generation() != state.last_generation) {
            BoardJob current = board.take();
            if (current.job && current.job == state.job) {
                // A pause, not a new job: the worker keeps its place and its hash in flight.
            } else if (!current.job) {
                drop_job(state, setup);
            } else if (adopt(state, std::move(current.job), setup) == Adoption::no_vm) {
                // The generation is not remembered, so the next check retries.
                std::this_thread::sleep_for(vm_retry_wait);
                if (board.stop_requested()) break;
                continue;
            }
            state.last_generation = current.generation;
        }
        if (board.paused()) {
            if (board.wait_while_paused(pause_beat)) break;
            continue;
        }
        if (!state.job) {
            std::this_thread::sleep_for(idle_wait);
            if (board.stop_requested()) break;
            continue;
        }
        if (hash_until_change(state, *link, published, heartbeat, events)) break;
    }
    leave_job(state, setup);
}

}  // namespace quenmar
