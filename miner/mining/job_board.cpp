#include "job_board.hpp"

namespace quenmar {

void JobBoard::publish(std::shared_ptr<const PoolJob> job) {
    {
        std::lock_guard lock(job_lock_);
        if (job) last_height_ = job->height;
        current_job_.swap(job);
        job_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    // `job` now holds the previous job, released here, outside the lock.
}

void JobBoard::withdraw() { publish(nullptr); }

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
        std::lock_guard lock(stop_lock_);
        stop_.store(true, std::memory_order_release);
    }
    stop_signal_.notify_all();
}

bool JobBoard::wait_for_stop(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stop_lock_);
    return stop_signal_.wait_for(lock, timeout, [this] { return stop_requested(); });
}

void JobBoard::set_paused(bool paused) {
    {
        std::lock_guard lock(stop_lock_);
        paused_.store(paused, std::memory_order_release);
    }
    if (paused) {
        // After the flag: a worker that takes this generation sees the pause.
        std::lock_guard lock(job_lock_);
        job_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    stop_signal_.notify_all();
}

bool JobBoard::wait_while_paused(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stop_lock_);
    stop_signal_.wait_for(lock, timeout, [this] { return stop_requested() || !paused(); });
    return stop_requested();
}

}  // namespace quenmar
