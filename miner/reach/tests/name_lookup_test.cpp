/*
 * Tests that lookup_host returns by its deadline and limits the threads whose resolver is still
 * running. Resolvers, and in one test the thread starter, are passed in as functions, so no DNS
 * server is asked. The count of outstanding lookups outlives a single test, so each test first
 * waits for it to reach 0.
 */
#include "name_lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "texts.hpp"

namespace quenmar {

namespace {

using namespace std::chrono_literals;

const std::string timed_out = fmt::format(texts::lookup_failed, "Temporary failure in name resolution");

// Lookups of earlier tests still running would hold places.
bool lookups_end_within(std::chrono::seconds limit) {
    const auto until = MonotonicClock::now() + limit;
    while (outstanding_lookups() != 0) {
        if (MonotonicClock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A resolver that answers nothing until opened, as a DNS server that does not answer.
class Gate {
public:
    // Threads that lookup_host gave up still use this object's mutex and condition variable. They
    // are released and waited for before the members go, also when an ASSERT leaves the test
    // early.
    ~Gate() {
        open();
        (void)lookups_end_within(std::chrono::seconds(30));
    }
    Resolver resolver() {
        return [this](const std::string&, const std::string&) {
            // Counted before the wait, so that started() includes resolvers that are still
            // blocked.
            started_.fetch_add(1);
            std::unique_lock lock(mutex_);
            opened_cv_.wait(lock, [this] { return opened_; });
            LookupAnswer answer;
            answer.code = EAI_NONAME;
            return answer;
        };
    }
    void open() {
        {
            // Changed under the mutex, or a waiter that has just seen `opened_` false could miss
            // the notification and sleep on.
            std::lock_guard lock(mutex_);
            opened_ = true;
        }
        opened_cv_.notify_all();
    }
    int started() const { return started_.load(); }

private:
    std::atomic<int> started_{0};
    std::mutex mutex_;
    std::condition_variable opened_cv_;
    bool opened_ = false;
};

// The caller leaves at its deadline; the threads it gave up hold their places
// until their resolver returns, so that a resolver that never answers cannot
// pile up threads.
TEST(NameLookup, GivesUpAtTheDeadlineAndCapsTheThreadsLeftBehind) {
    ASSERT_TRUE(lookups_end_within(30s));
    Gate gate;
    const auto start = MonotonicClock::now();
    for (std::size_t i = 0; i < max_outstanding_lookups + 3; ++i) {
        auto found = lookup_host("pool.example", "3333", MonotonicClock::now() + 200ms, gate.resolver());
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error(), timed_out);
    }
    const auto took = MonotonicClock::now() - start;
    // The three calls beyond the cap last until their deadlines too; 190 of the 200 ms leaves room
    // for timer rounding.
    EXPECT_GE(took, (max_outstanding_lookups + 3) * 190ms);
    // The last three calls found no place, so their resolver was never started.
    EXPECT_EQ(gate.started(), static_cast<int>(max_outstanding_lookups));
    EXPECT_EQ(outstanding_lookups(), max_outstanding_lookups);
    gate.open();
    EXPECT_TRUE(lookups_end_within(30s));
    // With the places free again the resolver's own answer comes through, not the time-out text.
    auto answered = lookup_host("pool.example", "3333", MonotonicClock::now() + 30s, gate.resolver());
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error(), fmt::format(texts::lookup_failed, gai_strerror(EAI_NONAME)));
}

TEST(NameLookup, ARefusedThreadIsAFailedLookup) {
    ASSERT_TRUE(lookups_end_within(30s));
    bool resolved = false;
    auto refused = lookup_host(
        "localhost", "3333", MonotonicClock::now() + 30s,
        [&](const std::string&, const std::string&) {
            resolved = true;
            return LookupAnswer{};
        },
        [](std::function<void()>) { return std::optional<std::thread>(); });
    ASSERT_FALSE(refused.ok());
    // The same text as for a passed deadline, although nearly all of the 30 s are left.
    EXPECT_EQ(refused.error(), timed_out);
    EXPECT_FALSE(resolved);
    // The place taken for the lookup is given back even though no thread ever ran to release it.
    EXPECT_EQ(outstanding_lookups(), 0u);
}

}  // namespace

}  // namespace quenmar
