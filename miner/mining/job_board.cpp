#include "job_board.hpp"

namespace quenmar {

void JobBoard::publish(std::shared_ptr<const PoolJob> job) {
    {
        std::lock_guard lock(job_lock_);
        if (job) last_height_ = job->height;
        current_job_.swap(job);
        job_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    signal_change();
    // `job` now holds the previous job, released here, outside the locks.
}

void JobBoard::withdraw() { publish(nullptr); }

bool JobBoard::wait_for_publication(std::uint64_t seen, MonotonicClock::time_point deadline) const {
    std::unique_lock lock(signal_lock_);
    signal_.wait_until(lock, deadline, [&] { return stop_requested() || generation() != seen; });
    return stop_requested();
}

BoardJob JobBoard::take() const {
    std::lock_guard lock(job_lock_);
    return BoardJob{current_job_, job_generation_.load(std::memory_order_relaxed)};
}

std::int64_t JobBoard::current_height() const {
    std::lock_guard lock(job_lock_);
    return last_height_;
}

void JobBoard::request_stop() {
    {
        std::lock_guard lock(signal_lock_);
        stop_.store(true, std::memory_order_release);
    }
    signal_.notify_all();
}

bool JobBoard::wait_for_stop(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(signal_lock_);
    return signal_.wait_for(lock, timeout, [this] { return stop_requested(); });
}

void JobBoard::set_paused(bool paused) {
    {
        std::lock_guard lock(signal_lock_);
        paused_.store(paused, std::memory_order_release);
    }
    if (paused) {
        // After the flag: a worker that takes this generation sees the pause.
        std::lock_guard lock(job_lock_);
        job_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    signal_change();
}

bool JobBoard::wait_while_paused(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(signal_lock_);
    signal_.wait_for(lock, timeout, [this] { return stop_requested() || !paused(); });
    return stop_requested();
}

void JobBoard::signal_change() {
    // Held for no change of its own: a waiter checks the generation and starts
    // waiting under this lock, so once it is taken here no waiter can be
    // between the two, and none misses the signal.
    { std::lock_guard lock(signal_lock_); }
    signal_.notify_all();
}

}  // namespace quenmar
