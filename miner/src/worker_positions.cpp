/*
 * Holds the nonce counters of one job at a time, under a single lock: asking about a different job
 * finds nothing, and remembering one discards the old counters.
 */
#include "worker_positions.hpp"

namespace quenmar {

JobIdentity identity_of(const PoolJob& job) {
    return JobIdentity{job.job_id, job.header_template, job.context ? job.context->seed() : Bytes{}};
}

std::optional<std::uint32_t> WorkerPositions::position(std::uint64_t index, const PoolJob& job) const {
    std::lock_guard lock(lock_);
    if (!job_ || *job_ != identity_of(job)) return std::nullopt;
    const auto it = nonces_.find(index);
    if (it == nonces_.end()) return std::nullopt;
    return it->second;
}

void WorkerPositions::remember(std::uint64_t index, const PoolJob& job, std::uint32_t nonce) {
    // Built before locking, so that copying the header and seed holds up no other worker.
    JobIdentity identity = identity_of(job);
    std::lock_guard lock(lock_);
    if (!job_ || *job_ != identity) {
        job_ = std::move(identity);
        nonces_.clear();
    }
    nonces_[index] = nonce;
}

}  // namespace quenmar
