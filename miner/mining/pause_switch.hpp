#pragma once
// Whether the miner hashes: paused and resumed by the operator (over HTTP or
// from the terminal), for the whole run, across reconnects.

#include <atomic>
#include <mutex>

#include "job_board.hpp"
#include "miner_events.hpp"

namespace quenmar {

// Owned by the Session. Any thread. lock_ is taken only on a change and on
// attach/detach, never by the workers, and is held while the attached board
// is told (lock order: this lock, then the board's); nothing is printed or
// reported under it.
class PauseSwitch {
public:
    // `events` hears each change (pause_changed) and must outlive the switch.
    explicit PauseSwitch(MinerEvents& events) : events_(events) {}

    // Pauses (true) or resumes (false) hashing; reports the change to the
    // events and returns true only when the state changed.
    bool set(bool paused);
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // Connection only: `board` takes the current state and every later change
    // until detach(), which must come before the board goes.
    void attach(JobBoard& board);
    void detach();

private:
    MinerEvents& events_;
    // One change at a time, reported before the next is made, so the events
    // (the console's lines) come in the order of the changes. Held while the
    // events are told, which never wait (the console queues its lines), and by
    // nothing else: attach, detach and the readers never wait on it.
    std::mutex change_lock_;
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
