#include "job_board.hpp"

#include "pause_switch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quenmar {

namespace {

std::shared_ptr<const PoolJob> job_of_height(std::int64_t height) {
    return std::make_shared<const PoolJob>(PoolJob{std::to_string(height), nullptr, {}, {}, height});
}

TEST(JobBoard, EmptyUntilTheFirstPublication) {
    JobBoard board;
    EXPECT_EQ(board.generation(), 0u);
    EXPECT_EQ(board.take().job, nullptr);
    EXPECT_EQ(board.take().generation, 0u);
    EXPECT_EQ(board.current_height(), -1);
    EXPECT_FALSE(board.stop_requested());
    board.publish(job_of_height(7));
    EXPECT_EQ(board.generation(), 1u);
    EXPECT_EQ(board.take().job->job_id, "7");
    EXPECT_EQ(board.take().generation, 1u);
    EXPECT_EQ(board.current_height(), 7);
    board.request_stop();
    EXPECT_TRUE(board.stop_requested());
}

// A pause counts as a publication, so a hashing worker leaves its loop, but
// of the same job, which the worker keeps with its place in it.
TEST(JobBoard, PauseIsANewGenerationOfTheSameJob) {
    JobBoard board;
    board.publish(job_of_height(3));
    const BoardJob before = board.take();
    board.set_paused(true);
    EXPECT_TRUE(board.paused());
    const BoardJob paused = board.take();
    EXPECT_EQ(paused.generation, before.generation + 1);
    EXPECT_EQ(paused.job, before.job);
    board.set_paused(false);
    EXPECT_FALSE(board.paused());
    EXPECT_EQ(board.generation(), paused.generation);   // a resume needs no new generation
}

// A paused worker's wait ends at once on a resume and on a stop, not at its time-out.
TEST(JobBoard, PausedWaitEndsOnResumeAndOnStop) {
    using std::chrono::steady_clock;
    constexpr auto long_wait = std::chrono::milliseconds(20000);
    for (bool stop : {false, true}) {
        JobBoard board;
        board.set_paused(true);
        EXPECT_FALSE(board.wait_while_paused(std::chrono::milliseconds(10)));   // still paused
        const auto start = steady_clock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop) {
                board.request_stop();
            } else {
                board.set_paused(false);
            }
        });
        EXPECT_EQ(board.wait_while_paused(long_wait), stop);
        other.join();
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// An idle worker's wait ends at once on each change it waits for, not at its
// deadline: a new job, a withdrawal, a pause, a stop. A resume is not one (the
// generation stays), so that wait runs to its deadline.
TEST(JobBoard, IdleWaitEndsOnEachChange) {
    using std::chrono::steady_clock;
    struct Case {
        const char* change;
        void (*make)(JobBoard&);
        bool stop;
    };
    const Case cases[] = {
        {"publish", [](JobBoard& b) { b.publish(job_of_height(2)); }, false},
        {"withdraw", [](JobBoard& b) { b.withdraw(); }, false},
        {"pause", [](JobBoard& b) { b.set_paused(true); }, false},
        {"stop", [](JobBoard& b) { b.request_stop(); }, true},
    };
    for (const Case& c : cases) {
        JobBoard board;
        board.publish(job_of_height(1));
        const std::uint64_t seen = board.generation();
        EXPECT_FALSE(board.wait_for_publication(seen, steady_clock::now() + std::chrono::milliseconds(10))) << c.change;
        const auto start = steady_clock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c.make(board);
        });
        EXPECT_EQ(board.wait_for_publication(seen, start + std::chrono::seconds(20)), c.stop) << c.change;
        other.join();
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << c.change;
    }
    JobBoard board;
    board.set_paused(true);
    const std::uint64_t seen = board.generation();
    board.set_paused(false);
    const auto start = steady_clock::now();
    EXPECT_FALSE(board.wait_for_publication(seen, start + std::chrono::milliseconds(100)));
    EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(100));
}

// The changes the switch reports, in order.
struct PauseChanges final : MinerEvents {
    void pause_changed(bool paused) override { seen.push_back(paused); }
    std::vector<bool> seen;
};

// The switch outlives connections: a board attached while paused starts paused.
// Each change, and only a change, is reported.
TEST(PauseSwitch, EachAttachedBoardFollowsIt) {
    PauseChanges changes;
    PauseSwitch pause(changes);
    EXPECT_TRUE(pause.set(true));
    EXPECT_FALSE(pause.set(true));   // no change, no line
    {
        JobBoard first;
        const PauseAttachment attached(pause, first);
        EXPECT_TRUE(first.paused());
        EXPECT_TRUE(pause.set(false));
        EXPECT_FALSE(first.paused());
        EXPECT_TRUE(pause.set(true));
        EXPECT_TRUE(first.paused());
    }
    JobBoard second;
    const PauseAttachment attached(pause, second);
    EXPECT_TRUE(second.paused());
    EXPECT_TRUE(pause.set(false));
    EXPECT_FALSE(second.paused());
    EXPECT_EQ(changes.seen, (std::vector<bool>{true, false, true, false}));
}

TEST(JobBoard, ReleasesTheReplacedJob) {
    JobBoard board;
    auto first = job_of_height(1);
    std::weak_ptr<const PoolJob> watch = first;
    board.publish(std::move(first));
    board.publish(job_of_height(2));
    EXPECT_TRUE(watch.expired());
}

// Job n has height n: the job taken always comes with its own generation, even
// while jobs are published as fast as they can be, so a worker never adopts
// one job twice.
TEST(JobBoard, TakeGivesAJobWithItsOwnGeneration) {
    JobBoard board;
    constexpr std::int64_t publications = 20000;
    std::thread publisher([&] {
        for (std::int64_t n = 1; n <= publications; ++n) board.publish(job_of_height(n));
    });
    std::int64_t mismatches = 0;
    std::uint64_t seen = 0;
    while (seen < static_cast<std::uint64_t>(publications)) {
        const BoardJob current = board.take();
        if (current.generation > 0 && (!current.job || current.job->height != static_cast<std::int64_t>(current.generation))) {
            ++mismatches;
        }
        seen = current.generation;
    }
    publisher.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(board.current_height(), publications);
}

}  // namespace

}  // namespace quenmar
