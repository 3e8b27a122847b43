/*
 * Keeps a list of the live heartbeats, which each one joins when built and leaves when destroyed,
 * and compares each one's last beat with its own allowed silence.
 */
#include "liveness.hpp"

#include <iterator>

namespace quenmar {

Heartbeat::Heartbeat(Liveness& owner, std::chrono::seconds allowed_silence)
    : owner_(owner), allowed_silence_(allowed_silence), last_(MonotonicClock::now().time_since_epoch().count()) {
    std::lock_guard lock(owner_.lock_);
    owner_.beats_.push_back(this);
    entry_ = std::prev(owner_.beats_.end());
}

Heartbeat::~Heartbeat() {
    std::lock_guard lock(owner_.lock_);
    owner_.beats_.erase(entry_);
}

// The heartbeat is built directly in the caller's object, with no copy or move, so the pointer put
// in the list stays right.
Heartbeat Liveness::watch(std::chrono::seconds allowed_silence) { return Heartbeat(*this, allowed_silence); }

bool Liveness::all_beating(MonotonicClock::time_point now) const {
    std::lock_guard lock(lock_);
    for (const Heartbeat* heartbeat : beats_) {
        const MonotonicClock::time_point last{MonotonicClock::duration(heartbeat->last_.load(std::memory_order_relaxed))};
        if (now - last > heartbeat->allowed_silence_) return false;
    }
    return true;
}

}  // namespace quenmar
