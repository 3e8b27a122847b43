#pragma once
// Signs of life from the threads of a connection, for the service manager's
// watchdog: a thread that stops beating while it should be working means the
// process is stuck, and its watchdog pings stop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>

#include "clock.hpp"

namespace quenmar {

class Liveness;

// One thread's heartbeat, registered while the handle lives. Beaten by its
// own thread only, off the hashing path (once per 32 hashes, once per wait,
// once per report, once per line or wake-up of the connection's reader): one
// relaxed atomic store.
class Heartbeat {
public:
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    ~Heartbeat();

    // Alive now; silent for at most the allowed silence from now on.
    void beat() { expect_silence(allowed_silence_); }
    // Alive now, and about to be silent for up to `silence` (a connect
    // attempt, a context build, a wait) without being stuck.
    void expect_silence(std::chrono::seconds silence) {
        silent_until_.store((MonotonicClock::now() + silence).time_since_epoch().count(), std::memory_order_relaxed);
    }

private:
    friend class Liveness;
    Heartbeat(Liveness& owner, std::chrono::seconds allowed_silence);

    Liveness& owner_;
    const std::chrono::seconds allowed_silence_;
    std::atomic<MonotonicClock::rep> silent_until_;
    std::list<Heartbeat*>::iterator entry_;
};

// The heartbeats of one connection's threads. Any thread.
class Liveness {
public:
    // Registers a thread that beats at least once per `allowed_silence` while
    // it works; it counts as beating now. Unregistered when the handle goes.
    Heartbeat watch(std::chrono::seconds allowed_silence);
    // True when no registered thread has been silent longer than it may be.
    bool all_beating(MonotonicClock::time_point now) const;

private:
    friend class Heartbeat;
    mutable std::mutex lock_;
    std::list<Heartbeat*> beats_;  // guarded by lock_
};

}  // namespace quenmar
