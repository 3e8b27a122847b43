/*
 * Holds one RandomX context and counts those it built until their last copy goes. build raises the
 * count, the shared pointer's deleter lowers it, and release waits for zero. build itself never
 * waits, so release must come first to keep two contexts from coexisting.
 */
#include "context_slot.hpp"

#include <algorithm>
#include <utility>

namespace quenmar {

ContextSlot::ContextSlot(std::chrono::milliseconds release_limit) : release_limit_(release_limit) {}

std::shared_ptr<const RandomxContext> ContextSlot::holding(std::span<const std::uint8_t> seed) const {
    if (context_ && std::ranges::equal(context_->seed(), seed)) return context_;
    return nullptr;
}

bool ContextSlot::release() {
    // Done before locking: if this is the last copy, the deleter runs right here and takes the
    // same lock, which would deadlock.
    context_.reset();
    std::unique_lock lock(holders_->lock);
    return holders_->none_left.wait_for(lock, release_limit_, [this] { return holders_->alive == 0; });
}

ContextBuild ContextSlot::build(const BuildRequest& request) {
    ContextBuild build = RandomxContext::build(request);
    if (!build.context) return build;
    {
        std::lock_guard lock(holders_->lock);
        ++holders_->alive;
    }
    // The context is freed with its last holder's copy, and then the slot is
    // told; the holders' count outlives the slot if it must.
    std::shared_ptr<const RandomxContext> built = std::move(build.context.value());
    const RandomxContext* raw = built.get();
    context_ = std::shared_ptr<const RandomxContext>(
        raw, [built = std::move(built), holders = holders_](const RandomxContext*) mutable {
            // Freed before the count drops, so zero means the context is really gone.
            built.reset();
            std::lock_guard lock(holders->lock);
            --holders->alive;
            holders->none_left.notify_all();
        });
    build.context.value() = context_;
    return build;
}

}  // namespace quenmar
