/*
 * Checks that every task runs once even when some threads cannot be started. A starter that
 * refuses every second request forces those tasks onto the calling thread, and each task records
 * its number and thread under a lock.
 */
#include "threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quenmar {

namespace {

TEST(RunOnThreads, TasksWhoseThreadCannotStartRunOnTheCaller) {
    std::mutex lock;
    std::vector<int> done;
    std::set<std::thread::id> runners;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 5; ++i) {
        // i is copied because the loop has ended by the time the tasks run.
        tasks.emplace_back([&, i] {
            std::lock_guard guard(lock);
            done.push_back(i);
            runners.insert(std::this_thread::get_id());
        });
    }
    int starts = 0;
    const ThreadStarter refuse_every_other = [&starts](std::function<void()> body) -> std::optional<std::thread> {
        // Requests 0, 2 and 4 get a thread; 1 and 3 are refused.
        if (starts++ % 2 == 1) return std::nullopt;
        return std::thread(std::move(body));
    };
    run_on_threads(tasks, refuse_every_other);
    // Threads finish in no fixed order.
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(runners.count(std::this_thread::get_id()));
    // Not an exact count, since a finished thread's id may be used again.
    EXPECT_GE(runners.size(), 2u);
}

}  // namespace

}  // namespace quenmar
