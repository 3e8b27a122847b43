/*
 * Keeps, under one mutex, a list of jobs with the counter each worker had on leaving them. Leaving
 * a job moves it to the front, while looking one up leaves the order alone.
 */
#include "worker_positions.hpp"

#include <algorithm>

namespace quenmar {

JobIdentity identity_of(const PoolJob& job) {
    // A job without a context compares with empty seed bytes.
    return JobIdentity{job.job_id, job.header_template, job.context ? job.context->seed() : Bytes{}};
}

std::optional<std::uint32_t> WorkerPositions::position(std::uint64_t index, const PoolJob& job) const {
    const JobIdentity identity = identity_of(job);
    std::lock_guard lock(lock_);
    const auto known = std::find_if(jobs_.begin(), jobs_.end(), [&](const JobPositions& j) { return j.job == identity; });
    if (known == jobs_.end()) return std::nullopt;
    const auto it = known->nonces.find(index);
    if (it == known->nonces.end()) return std::nullopt;
    return it->second;
}

void WorkerPositions::remember(std::uint64_t index, const PoolJob& job, std::uint32_t nonce) {
    JobIdentity identity = identity_of(job);
    std::lock_guard lock(lock_);
    auto known = std::find_if(jobs_.begin(), jobs_.end(), [&](const JobPositions& j) { return j.job == identity; });
    if (known == jobs_.end()) {
        jobs_.push_front(JobPositions{std::move(identity), {}});
        // Each call adds at most one job, so dropping one entry restores the limit.
        if (jobs_.size() > jobs_remembered) jobs_.pop_back();
    } else {
        // Relinks the entry without copying its counters; either way the job is now at the front.
        jobs_.splice(jobs_.begin(), jobs_, known);
    }
    jobs_.front().nonces[index] = nonce;
}

}  // namespace quenmar
