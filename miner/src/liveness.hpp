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
// once per report): one relaxed atomic store.
class Heartbeat {
public:
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;
    ~Heartbeat();

    void beat() { last_.store(MonotonicClock::now().time_since_epoch().count(), std::memory_order_relaxed); }

private:
    friend class Liveness;
    Heartbeat(Liveness& owner, std::chrono::seconds allowed_silence);

    Liveness& owner_;
    const std::chrono::seconds allowed_silence_;
    std::atomic<MonotonicClock::rep> last_;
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
