/*
 * Keeps each heartbeat in its owner's list for as long as it lives, and reports whether one has
 * outlasted its permitted silence; the owner must outlive its heartbeats, since their destructor
 * locks and edits it.
 */
#include "liveness.hpp"

#include <iterator>

namespace quenmar {

Heartbeat::Heartbeat(Liveness& owner, std::chrono::seconds allowed_silence)
    : owner_(owner),
      allowed_silence_(allowed_silence),
      silent_until_((MonotonicClock::now() + allowed_silence).time_since_epoch().count()) {
    std::lock_guard lock(owner_.lock_);
    owner_.beats_.push_back(this);
    entry_ = std::prev(owner_.beats_.end());
}

Heartbeat::~Heartbeat() {
    std::lock_guard lock(owner_.lock_);
    owner_.beats_.erase(entry_);
}

// The list stores the handle's address, so it must be built directly in the caller's object, as
// C++17 guarantees here.
Heartbeat Liveness::watch(std::chrono::seconds allowed_silence) { return Heartbeat(*this, allowed_silence); }

bool Liveness::all_beating(MonotonicClock::time_point now) const {
    std::lock_guard lock(lock_);
    for (const Heartbeat* heartbeat : beats_) {
        const MonotonicClock::time_point until{
            MonotonicClock::duration(heartbeat->silent_until_.load(std::memory_order_relaxed))};
        if (now > until) return false;
    }
    return true;
}

}  // namespace quenmar
