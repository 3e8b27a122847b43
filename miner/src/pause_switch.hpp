#pragma once
// Whether the miner hashes: paused and resumed by the operator (over HTTP or
// from the terminal), for the whole run, across reconnects.

#include <atomic>
#include <mutex>

#include "job_board.hpp"

namespace quenmar {

// Owned by the Session. Any thread. The lock is taken only on a change and on
// attach/detach, never by the workers, and is held while the attached board
// is told (lock order: this lock, then the board's).
class PauseSwitch {
public:
    // Pauses (true) or resumes (false) hashing; prints the console line and
    // returns true only when the state changed.
    bool set(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // Connection only: `board` takes the current state and every later change
    // until detach(), which must come before the board goes.
    void attach(JobBoard& board);
    void detach();

private:
    mutable std::mutex lock_;
    std::atomic<bool> paused_{false};  // written under lock_
    JobBoard* board_ = nullptr;        // guarded by lock_
};

// Attaches a board for as long as it lives.
class PauseAttachment {
public:
    PauseAttachment(PauseSwitch& pause, JobBoard& board) : pause_(pause) { pause_.attach(board); }
    PauseAttachment(const PauseAttachment&) = delete;
    PauseAttachment& operator=(const PauseAttachment&) = delete;
    ~PauseAttachment() { pause_.detach(); }

private:
    PauseSwitch& pause_;
};

}  // namespace quenmar
