/*
 * Runs a table of share counts through MiningCounters to check which shares a connection's end
 * leaves unanswered. Each case plays the earlier connections and closes them, then takes a new
 * baseline and plays this one.
 */
#include "mining_counters.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "mining_test_support.hpp"

namespace quenmar {

namespace {

// Shares before a connection began, then during it; what its end counts as
// unanswered.
struct UnansweredCase {
    const char* name;
    std::uint64_t sent_before, accepted_before;  // earlier connections
    std::uint64_t sent, accepted, rejected;      // this one
    std::uint64_t unanswered;
};

// With more answers than shares, 1 sent against 3 answers must give 0, not a wrapped unsigned
// difference.
const UnansweredCase unanswered_cases[] = {
    {"nothing sent", 0, 0, 0, 0, 0, 0},
    {"every share answered", 0, 0, 5, 3, 2, 0},
    {"sent less answered", 0, 0, 5, 3, 1, 1},
    {"no answer at all", 0, 0, 4, 0, 0, 4},
    {"more answers than shares", 0, 0, 1, 2, 1, 0},
    {"earlier connections do not count", 6, 2, 3, 2, 0, 1},
    {"answers to earlier shares do not make up for this one's", 4, 0, 2, 1, 0, 1},
};

TEST(MiningCounters, UnansweredAreTheConnectionsSharesLessItsAnswers) {
    for (const UnansweredCase& c : unanswered_cases) {
        SCOPED_TRACE(c.name);
        MiningCounters counters(1);
        count_shares(counters, c.sent_before, c.accepted_before);
        // A zero baseline closes all earlier shares at once. In the last case 4 sent and 0
        // answered give 4 here; this connection's 2 sent and 1 answered then add 1, for a total of
        // 5.
        const std::uint64_t before = counters.count_unanswered_since(MiningCounts{});
        const MiningCounts at_start = counters.counts();
        count_shares(counters, c.sent, c.accepted, c.rejected);
        EXPECT_EQ(counters.count_unanswered_since(at_start), c.unanswered);
        EXPECT_EQ(counters.shares_unanswered(), before + c.unanswered);
        const MiningCounts now = counters.counts();
        EXPECT_EQ(now.sent, c.sent_before + c.sent);
        EXPECT_EQ(now.accepted, c.accepted_before + c.accepted);
        EXPECT_EQ(now.rejected, c.rejected);
    }
}

}  // namespace

}  // namespace quenmar
