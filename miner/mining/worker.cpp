#include "worker.hpp"

#include <randomx.h>

#include "node_binding.hpp"
#include "nonce.hpp"
#include "time_limits.hpp"

namespace quenmar {

namespace {

std::size_t node_of(const DatasetPlacement& placement, std::uint64_t index) {
    return placement.nodes.size() > 1 ? node_of_thread(placement.nodes, index) : 0;
}

}  // namespace

Worker::Worker(std::shared_ptr<PoolLink> link, std::uint64_t index, std::uint64_t count, const WorkerTools& tools)
    : link_(std::move(link)),
      board_(link_->board),
      index_(index),
      slice_start_(slice_start(index, count)),
      tools_(tools),
      node_(node_of(tools.placement, index)),
      heartbeat_(tools.liveness.watch(worker_allowed_silence)),
      hashes_(link_->counters.worker_hashes(index)),
      nonce_(slice_start_) {}

void Worker::run() {
    if (board_.stop_requested()) return;
    if (tools_.placement.nodes.size() > 1 && tools_.placement.binder) {
        (void)tools_.placement.binder->bind_thread(tools_.placement.nodes[node_]);
    }
    for (;;) {
        heartbeat_.beat();
        if (board_.generation() != seen_generation_) {
            BoardJob current = board_.take();
            const std::uint64_t generation = current.generation;
            if (!follow(std::move(current))) {
                // Still unseen: tried again after the wait, or at once for a newer job.
                if (board_.wait_for_publication(generation, MonotonicClock::now() + vm_retry_wait)) break;
                continue;
            }
        }
        if (board_.paused()) {
            if (board_.wait_while_paused(worker_beat)) break;
            continue;
        }
        if (!job_) {
            if (board_.wait_for_publication(seen_generation_, MonotonicClock::now() + worker_beat)) break;
            continue;
        }
        if (hash_until_change()) break;
    }
    leave_job();
}

// Takes what the board holds; false when its job needs a VM that cannot be
// made, leaving the worker as it was.
bool Worker::follow(BoardJob current) {
    if (current.job && current.job == job_) {
        // A pause, not a new job: the worker keeps its place and its hash in flight.
    } else if (!current.job) {
        drop_job();
    } else if (!adopt(std::move(current.job))) {
        return false;
    }
    seen_generation_ = current.generation;
    return true;
}

// Makes `job` current, keeping the VM when its seed bytes match. A new VM is
// made before the old one goes, so a failure leaves the worker as it was. A
// job the worker hashed before, on this connection or an earlier one, goes on
// from where it was left, so no nonce is hashed twice.
bool Worker::adopt(std::shared_ptr<const PoolJob> job) {
    if (!vm_ || vm_.context()->seed() != job->context->seed()) {
        auto vm = RandomxVm::create(job->context, tools_.create_vm, node_);
        if (!vm) {
            tools_.events.failure(VmRetry{index_, vm.error()});
            return false;
        }
        vm_ = std::move(vm.value());
    }
    leave_job();
    // Counters only move forward: compare how far each is into the slice.
    if (auto left_at = tools_.positions.position(index_, *job);
        left_at && *left_at - slice_start_ > nonce_ - slice_start_) {
        nonce_ = *left_at;
    }
    header_ = job->header_template;
    pipeline_started_ = false;
    job_ = std::move(job);
    return true;
}

// The job was withdrawn: the worker lets go of it and of its VM, so the
// context they hold can be freed, and waits for the next one.
void Worker::drop_job() {
    leave_job();
    vm_.reset();
    job_.reset();
    pipeline_started_ = false;
}

// Remembers where the worker stands in the current job, if any.
void Worker::leave_job() {
    if (job_) tools_.positions.remember(index_, *job_, nonce_);
}

// Hashes the current job until a new publication (false) or a stop (true).
bool Worker::hash_until_change() {
    randomx_vm* const vm = vm_.get();
    const Target& target = job_->share_target;
    std::uint8_t hash[RANDOMX_HASH_SIZE];
    if (!pipeline_started_) {
        nonce_ = next_nonce(nonce_);
        write_nonce(header_, nonce_);
        randomx_calculate_hash_first(vm, header_.data(), header_.size());
        pipeline_started_ = true;
    }
    // Per hash: one 4-byte write, the hash, a reversed 32-byte comparison, one
    // relaxed load and store of the count on the worker's own cache line, one
    // load of stop and one of the generation; per 32 hashes, one heartbeat
    // store. No lock, no allocation, no system call.
    for (;;) {
        const std::uint32_t hashed = nonce_;
        nonce_ = next_nonce(nonce_);
        write_nonce(header_, nonce_);
        randomx_calculate_hash_next(vm, header_.data(), header_.size(), hash);
        if (meets_target(hash, target)) submit(hashed);
        const std::uint64_t hashes = hashes_.load(std::memory_order_relaxed) + 1;
        hashes_.store(hashes, std::memory_order_relaxed);
        if (hashes % 32 == 0) heartbeat_.beat();
        if (board_.stop_requested()) return true;
        if (board_.generation() != seen_generation_) return false;
    }
}

void Worker::submit(std::uint32_t nonce) {
    link_->counters.count_sent();
    if (auto sent = link_->send_share(submit_message(job_->job_id, nonce)); !sent) {
        tools_.events.failure(ShareSendFailed{sent.error()});
    }
}

}  // namespace quenmar
