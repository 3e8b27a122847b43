#pragma once
// The job as the workers hash it, and the board through which the pool
// connection hands it to them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "protocol.hpp"
#include "randomx.hpp"

// Immutable once published; shared by the board and every worker hashing it.
struct PoolJob {
    std::string job_id;                              // echoed in every share of the job
    std::shared_ptr<const RandomxContext> context;   // RandomX state of the job's seed
    Header header_template;                          // nonce at bytes 76..79, overwritten by workers
    Target share_target;                             // big-endian 256-bit threshold
    std::int64_t height;                             // -1 when the pool gave none
};

// Workers load the generation after every hash and take the lock only when it
// has moved, so hashing runs without locks. The job lock is held only to copy
// or replace the job reference, never while hashing, sending or waiting.
class JobBoard {
public:
    // Pool connection only: replaces the current job, then, after the unlock,
    // increments the generation. A reader that sees generation n and then takes
    // the job gets a job at least as new as the n-th.
    void publish(std::shared_ptr<const PoolJob> job);
    // Number of publications so far.
    std::uint64_t generation() const { return job_generation_.load(std::memory_order_acquire); }
    // The current job, or null before the first publication.
    std::shared_ptr<const PoolJob> take_job() const;
    // Height of the current job, -1 before the first.
    std::int64_t current_height() const;
    // Set once when the connection ends; wakes every wait_for_stop.
    void request_stop();
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // Waits up to `timeout` on the monotonic clock, or until stop is
    // requested; true when it was. Any thread.
    bool wait_for_stop(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex job_lock_;
    std::shared_ptr<const PoolJob> current_job_;  // guarded by job_lock_
    std::atomic<std::uint64_t> job_generation_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex stop_lock_;  // pairs stop_ with stop_signal_; never held with job_lock_
    mutable std::condition_variable stop_signal_;
};
