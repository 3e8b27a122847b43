#include "pool_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenmar {

namespace {

using Kind = ConnectionEnd::Kind;
using std::chrono::seconds;

const ConnectionEnd refused{Kind::failed, "x", false, seconds(0)};
const ConnectionEnd closed_before_a_job{Kind::closed_by_pool, "", false, seconds(2)};
const ConnectionEnd reset_before_a_job{Kind::failed, "x", false, seconds(2)};
const ConnectionEnd reset_after_20s_of_work{Kind::failed, "x", true, seconds(20)};
const ConnectionEnd reset_after_61s_of_work{Kind::failed, "x", true, seconds(61)};
const ConnectionEnd closed_after_work{Kind::closed_by_pool, "", true, seconds(5)};
const ConnectionEnd failback{Kind::stay_limit, "", true, seconds(600)};

constexpr PoolMove fails_over = PoolMove::failover;
constexpr PoolMove fails_back = PoolMove::failback;

struct Step {
    const ConnectionEnd* end;
    const char* next;
    unsigned wait;
    PoolMove move = PoolMove::none;  // what the status counts: a failover, a failback or no move
};

void run_steps(PoolChoice& choice, const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& step : steps) {
        ++n;
        const unsigned wait = choice.after(*step.end);
        EXPECT_EQ(choice.current(), step.next) << "after step " << n;
        EXPECT_EQ(wait, step.wait) << "after step " << n;
        EXPECT_EQ(choice.last_move(), step.move) << "after step " << n;
        EXPECT_EQ(choice.on_backup(), std::string(step.next) != "main:1") << "after step " << n;
    }
}

// Each step: how the connection to the pool then current ended, the pool of the
// next attempt and the wait before it.
TEST(PoolChoice, RotationAndWaitsWithBackups) {
    PoolChoice choice("main:1", {"b1:2", "b2:3"});
    EXPECT_EQ(choice.current(), "main:1");
    run_steps(choice, {
        {&refused, "main:1", 1},
        {&refused, "main:1", 2},
        {&refused, "b1:2", 1, fails_over},             // third in a row: the next pool, after 1 s
        {&closed_before_a_job, "b1:2", 1},             // turned away: a failure, with the close's 1 s
        {&reset_before_a_job, "b1:2", 2},
        {&refused, "b2:3", 1, fails_over},
        {&closed_after_work, "main:1", 1, fails_back}, // a backup that worked leads back to --pool...
        {&refused, "b2:3", 1, fails_over},             // ...and to itself again when --pool still fails
        {&failback, "main:1", 1, fails_back},          // its time is up: one try of --pool
        {&refused, "b2:3", 1, fails_over},
        {&reset_before_a_job, "b2:3", 2},              // b2's own wait, doubling again since it worked
        {&reset_before_a_job, "b2:3", 4},
        {&refused, "main:1", 1, fails_over},           // wraps round to --pool, whose wait kept growing
        {&refused, "main:1", 30},
        {&refused, "main:1", 30},
        {&refused, "b1:2", 1, fails_over},
        {&refused, "b1:2", 8},                         // b1's wait goes on from where it stood
    });
}

TEST(PoolChoice, APoolThatWorksIsNeverLeftForItsResets) {
    PoolChoice choice("main:1", {"b1:2"});
    run_steps(choice, {
        {&reset_after_20s_of_work, "main:1", 1},
        {&reset_after_20s_of_work, "main:1", 2},
        {&reset_after_20s_of_work, "main:1", 4},
        {&reset_after_20s_of_work, "main:1", 8},   // short lives back off, but never fail over
        {&reset_after_61s_of_work, "main:1", 1},   // a minute of work starts the waits again
        {&reset_before_a_job, "main:1", 2},
        {&reset_after_20s_of_work, "main:1", 4},   // the count of failures starts again too
        {&reset_before_a_job, "main:1", 8},
        {&reset_before_a_job, "main:1", 16},
        {&reset_before_a_job, "b1:2", 1, fails_over},
    });
}

TEST(PoolChoice, WithoutBackupsOnlyTheWaits) {
    PoolChoice choice("main:1", {});
    run_steps(choice, {
        {&refused, "main:1", 1},
        {&refused, "main:1", 2},
        {&refused, "main:1", 4},
        {&refused, "main:1", 8},
        {&refused, "main:1", 16},
        {&refused, "main:1", 30},
        {&refused, "main:1", 30},
        {&closed_before_a_job, "main:1", 1},
        {&refused, "main:1", 2},
        {&reset_after_20s_of_work, "main:1", 4},
        {&reset_after_61s_of_work, "main:1", 1},
        {&refused, "main:1", 2},
    });
}

}  // namespace

}  // namespace quenmar
