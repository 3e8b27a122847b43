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

#include "clock.hpp"
#include "job.hpp"
#include "randomx.hpp"

namespace quenmar {

// Immutable once published; shared by the board and every worker hashing it.
struct PoolJob {
    std::string job_id;                              // echoed in every share of the job
    std::shared_ptr<const RandomxContext> context;   // RandomX state of the job's seed
    Header header_template;                          // nonce at bytes 76..79, overwritten by workers
    Target share_target;                             // big-endian 256-bit threshold
    std::int64_t height;                             // -1 when the pool gave none
};

// The board's job and the publication that put it there, read together.
struct BoardJob {
    std::shared_ptr<const PoolJob> job;  // null before the first publication
    std::uint64_t generation;            // number of publications so far
};

// Workers load the generation after every hash and take the lock only when it
// has moved, so hashing runs without locks. The job lock is held only to copy
// or replace the job reference and its generation, never while hashing,
// sending or waiting; the signal lock only to pair what a waiting thread waits
// for (a publication, the stop and pause flags) with its wait.
// The two are never held together.
class JobBoard {
public:
    // Pool connection only: replaces the current job and counts the
    // publication, both under the job lock, then wakes every waiting worker.
    // The replaced job is released after the unlock.
    void publish(std::shared_ptr<const PoolJob> job);
    // Pool connection only: takes the current job away (a publication of no
    // job), so that the workers let go of it and of their VMs.
    void withdraw();
    // Worker: waits until `deadline` on the monotonic clock, or until the
    // generation is no longer `seen` (a job published or withdrawn, a pause)
    // or stop is requested; true when it was.
    bool wait_for_publication(std::uint64_t seen, MonotonicClock::time_point deadline) const;
    // Number of publications so far: one atomic load, for the hashing loop.
    std::uint64_t generation() const { return job_generation_.load(std::memory_order_acquire); }
    // The current job with its generation, read in one go: a job published
    // meanwhile comes with its own generation, so it is never taken twice.
    BoardJob take() const;
    // Height of the last job published (withdrawn or not), -1 before the first.
    std::int64_t current_height() const;
    // Set once when the connection ends; wakes every wait on the board.
    void request_stop();
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }
    // Waits up to `timeout` on the monotonic clock, or until stop is
    // requested; true when it was. Any thread.
    bool wait_for_stop(std::chrono::milliseconds timeout) const;
    // PauseSwitch only: hashing stops (true) or goes on (false). A pause also
    // counts as a publication of the same job, so a hashing worker leaves its
    // loop after the hash in flight; a resume wakes every wait_while_paused.
    void set_paused(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    // Worker: waits up to `timeout` while paused and not stopped; true when
    // stop was requested.
    bool wait_while_paused(std::chrono::milliseconds timeout) const;

private:
    // Wakes every wait on the board; called after the change it waits for.
    void signal_change();

    mutable std::mutex job_lock_;
    std::shared_ptr<const PoolJob> current_job_;    // guarded by job_lock_
    std::int64_t last_height_ = -1;                 // guarded by job_lock_
    std::atomic<std::uint64_t> job_generation_{0};  // written under job_lock_, read without it
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};  // written under signal_lock_, read without it
    mutable std::mutex signal_lock_;   // pairs stop_, paused_ and the generation with signal_
    mutable std::condition_variable signal_;
};

}  // namespace quenmar
