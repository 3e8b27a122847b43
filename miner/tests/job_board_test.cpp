#include "job_board.hpp"

#include <gtest/gtest.h>

#include <thread>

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
