#include "pool_choice.hpp"

#include <gtest/gtest.h>

namespace quenmar {

namespace {

const ConnectionEnd unreachable{ConnectionEnd::Kind::failed, "x", false};
const ConnectionEnd broke_after_login{ConnectionEnd::Kind::failed, "x", true};
const ConnectionEnd closed{ConnectionEnd::Kind::closed_by_pool, "", true};
const ConnectionEnd stayed_long_enough{ConnectionEnd::Kind::stay_limit, "", true};

// Each step: how the attempt on the pool then current ended, and the pool of the next.
TEST(PoolChoice, ThreeFailuresMoveOnAndABackupThatWasReachedLeadsBack) {
    PoolChoice choice("main:1", {"b1:2", "b2:3"});
    const std::pair<const ConnectionEnd*, const char*> steps[] = {
        {&unreachable, "main:1"},
        {&unreachable, "main:1"},
        {&unreachable, "b1:2"},         // third in a row
        {&unreachable, "b1:2"},
        {&closed, "main:1"},            // reached the backup, which then ended
        {&unreachable, "main:1"},
        {&closed, "main:1"},            // an orderly end resets the count
        {&unreachable, "main:1"},
        {&broke_after_login, "main:1"},
        {&unreachable, "b1:2"},
        {&unreachable, "b1:2"},
        {&unreachable, "b1:2"},
        {&unreachable, "b2:3"},
        {&unreachable, "b2:3"},
        {&unreachable, "b2:3"},
        {&unreachable, "main:1"},       // wraps round to --pool
        {&unreachable, "main:1"},
        {&unreachable, "main:1"},
        {&unreachable, "b1:2"},
        {&stayed_long_enough, "main:1"},  // failback
    };
    EXPECT_EQ(choice.current(), "main:1");
    int n = 0;
    for (const auto& [end, next] : steps) {
        choice.after(*end);
        EXPECT_EQ(choice.current(), next) << "after step " << ++n;
        EXPECT_EQ(choice.on_backup(), std::string(next) != "main:1");
    }
}

TEST(PoolChoice, WithoutBackupsAlwaysThePool) {
    PoolChoice choice("main:1", {});
    for (int i = 0; i < 7; ++i) choice.after(unreachable);
    EXPECT_EQ(choice.current(), "main:1");
    EXPECT_FALSE(choice.on_backup());
}

}  // namespace

}  // namespace quenmar
