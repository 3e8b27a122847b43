#pragma once
// The RandomX context of the last seed (with every NUMA node's dataset), kept
// across pool connections so that a new connection on the same seed builds
// nothing, and the rule that the process holds one at a time: a new one is
// built only once every holder of the old one has let it go, so two sets of
// datasets never coexist and the new one can have the huge pages the old one had.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "randomx.hpp"
#include "time_limits.hpp"

namespace quenmar {

// The main thread calls it; the holders of its context (workers' jobs and
// VMs) let go on any thread.
class ContextSlot {
public:
    // How long release() waits at most: a worker in the middle of a send
    // holds its job up to line_send_limit.
    explicit ContextSlot(std::chrono::milliseconds release_limit = sender_silence_limit);

    // The context held, when it is the one of `seed`; nothing otherwise.
    std::shared_ptr<const RandomxContext> holding(std::span<const std::uint8_t> seed) const;
    bool holds_any() const { return context_ != nullptr; }
    std::chrono::milliseconds release_limit() const { return release_limit_; }

    // Lets the held context go, then waits until its last holder has let go
    // too: the last release signals the slot. False when release_limit passed
    // first, the context still held somewhere; the caller decides whether to
    // build anyway.
    [[nodiscard]] bool release();

    // Builds the context of `seed` (as RandomxContext::build) and holds it.
    // The context returned, and every copy of it, tell the slot when the last
    // of them goes.
    ContextBuild build(const BuildRequest& request);

private:
    struct Holders {
        std::mutex lock;
        std::condition_variable none_left;
        std::size_t alive = 0;  // contexts built here and not yet freed; guarded by lock
    };

    const std::chrono::milliseconds release_limit_;
    const std::shared_ptr<Holders> holders_ = std::make_shared<Holders>();
    std::shared_ptr<const RandomxContext> context_;
};

}  // namespace quenmar
