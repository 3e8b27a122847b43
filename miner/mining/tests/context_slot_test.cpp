#include "context_slot.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

namespace quenmar {

namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A light context built and held by `slot`, or nothing.
std::shared_ptr<const RandomxContext> build_in(ContextSlot& slot, std::string_view seed) {
    ContextBuild build = slot.build({.seed = bytes(seed)});
    return build.context ? build.context.value() : nullptr;
}

// The slot keeps the context of its seed, and a release waits for the last
// holder of the old one (a worker's job), however long it keeps it, then returns
// with the context freed.
TEST(ContextSlot, ReleaseWaitsForTheLastHolder) {
    ContextSlot slot(10s);
    std::shared_ptr<const RandomxContext> held = build_in(slot, "seed A");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(slot.holding(bytes("seed A")), held);
    EXPECT_EQ(slot.holding(bytes("seed B")), nullptr);
    const std::weak_ptr<const RandomxContext> watch = held;

    const auto start = std::chrono::steady_clock::now();
    std::thread holder([held = std::move(held)]() mutable {
        std::this_thread::sleep_for(300ms);
        held.reset();
    });
    EXPECT_TRUE(slot.release());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(watch.expired()) << "release returned while the context was still held";
    EXPECT_GE(waited, 250ms);
    EXPECT_FALSE(slot.holds_any());
    holder.join();

    // With nobody else holding it, a release waits for no one: it does not give up
    // (which takes the slot's 10 s), and it takes only the freeing of the cache, over
    // a second at times under ThreadSanitizer on a loaded host: half the limit tells
    // the two apart.
    ASSERT_NE(build_in(slot, "seed B"), nullptr);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(slot.release());
    EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

// A holder that never lets go: the release gives up at its limit and says so;
// the context is freed later, whenever the holder lets go, even after the slot.
TEST(ContextSlot, ReleaseGivesUpAtItsLimit) {
    std::shared_ptr<const RandomxContext> held;
    {
        ContextSlot slot(200ms);
        held = build_in(slot, "seed A");
        ASSERT_NE(held, nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(slot.release());
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 200ms);
        EXPECT_LT(waited, 5s);
    }
    const std::weak_ptr<const RandomxContext> watch = held;
    held.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace

}  // namespace quenmar
