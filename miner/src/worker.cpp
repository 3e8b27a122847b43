#include "worker.hpp"

#include <fmt/format.h>
#include <randomx.h>

#include <chrono>
#include <limits>
#include <thread>

#include "console.hpp"
#include "nonce.hpp"

namespace {

constexpr auto idle_wait = std::chrono::milliseconds(200);
constexpr auto vm_retry_wait = std::chrono::seconds(1);

// The worker's own state; nothing here is shared.
struct WorkerState {
    std::uint64_t last_generation = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<const PoolJob> job;
    randomx_vm* vm = nullptr;
    // The very context `vm` was made from: it keeps the VM's cache or dataset alive.
    std::shared_ptr<const RandomxContext> vm_context;
    Header header{};
    bool pipeline_started = false;
    std::uint32_t nonce = 0;    // last nonce given to the VM
    std::uint32_t pending = 0;  // nonce of the hash in flight
    std::uint64_t unpublished = 0;  // hashes not yet added to hashes_done
};

enum class Adoption { adopted, no_vm };

// Makes `job` current, keeping the VM when its seed bytes match.
Adoption adopt(WorkerState& state, std::shared_ptr<const PoolJob> job, std::uint64_t index, CreateVm create_vm) {
    const auto& context = job->context;
    if (state.vm == nullptr || state.vm_context->seed() != context->seed()) {
        randomx_vm* vm = create_vm(context->flags(), context->cache(), context->dataset());
        if (vm == nullptr) {
            print_err(fmt::format("[!!] thread {}: VM non creata: {} — riprovo", index,
                                  "randomx_create_vm ha restituito NULL"));
            return Adoption::no_vm;
        }
        if (state.vm != nullptr) randomx_destroy_vm(state.vm);
        state.vm = vm;
        state.vm_context = context;  // the old context goes only after its VM
    }
    state.header = job->header_template;
    state.pipeline_started = false;
    state.job = std::move(job);  // the old job goes only after any old VM
    return Adoption::adopted;
}

// Hashes the current job until a new generation is published (false) or stop
// is requested (true). `pending` is the nonce whose hash is in flight.
bool hash_until_change(WorkerState& state, PoolLink& link) {
    JobBoard& board = link.board;
    HashStats& stats = link.stats;
    const Target& target = state.job->share_target;
    std::uint32_t nonce = state.nonce;
    std::uint64_t unpublished = state.unpublished;
    std::uint8_t hash[RANDOMX_HASH_SIZE];
    if (!state.pipeline_started) {
        nonce = next_nonce(nonce);
        write_nonce(state.header, nonce);
        randomx_calculate_hash_first(state.vm, state.header.data(), state.header.size());
        state.pending = nonce;
        state.pipeline_started = true;
    }
    bool stop = false;
    // Per hash: one 4-byte write, the hash, a reversed 32-byte comparison, one
    // load of stop and one of the generation. No lock, no allocation.
    for (;;) {
        nonce = next_nonce(nonce);
        write_nonce(state.header, nonce);
        randomx_calculate_hash_next(state.vm, state.header.data(), state.header.size(), hash);
        if (meets_target(hash, target)) {
            stats.shares_sent.fetch_add(1, std::memory_order_relaxed);
            if (auto sent = link.send_line(submit_message(state.job->job_id, state.pending)); !sent) {
                print_err("[!!] invio share fallito: " + sent.error());
            }
        }
        if (++unpublished == 32) {
            stats.hashes_done.fetch_add(32, std::memory_order_relaxed);
            unpublished = 0;
        }
        if (board.stop_requested()) {
            stop = true;
            break;
        }
        state.pending = nonce;
        if (board.generation() != state.last_generation) break;
    }
    state.nonce = nonce;
    state.unpublished = unpublished;
    return stop;
}

}  // namespace

void run_worker(std::shared_ptr<PoolLink> link, std::uint64_t index, std::uint64_t count, CreateVm create_vm) {
    JobBoard& board = link->board;
    if (board.stop_requested()) return;

    WorkerState state;
    state.nonce = slice_start(index, count);
    for (;;) {
        const std::uint64_t generation = board.generation();
        if (generation != state.last_generation) {
            if (auto job = board.take_job()) {
                if (adopt(state, std::move(job), index, create_vm) == Adoption::no_vm) {
                    // The generation is not remembered, so the next check retries.
                    std::this_thread::sleep_for(vm_retry_wait);
                    if (board.stop_requested()) break;
                    continue;
                }
            }
            state.last_generation = generation;
        }
        if (!state.job) {
            std::this_thread::sleep_for(idle_wait);
            if (board.stop_requested()) break;
            continue;
        }
        if (hash_until_change(state, *link)) break;
    }

    link->stats.hashes_done.fetch_add(state.unpublished, std::memory_order_relaxed);
    if (state.vm != nullptr) randomx_destroy_vm(state.vm);
    state.vm_context.reset();
    state.job.reset();
}
