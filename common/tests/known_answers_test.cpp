#include "known_answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "texts.hpp"

namespace quenmar {

namespace {

std::string wrong_hash(std::string_view hash) {
    std::string wrong(hash);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    return wrong;
}

// The published answers hold with the flags the miner uses, whatever its mode;
// one answer changed, or another key, is reported with both hashes.
TEST(KnownAnswers, ReferenceAnswersAndAWrongOne) {
    EXPECT_TRUE(check_known_answers(randomx_get_flags()).ok());
    EXPECT_TRUE(check_known_answers(randomx_get_flags() | RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES).ok());

    const std::string wrong = wrong_hash(reference_answers[2].hash);
    const std::vector<KnownAnswer> answers{reference_answers[0], reference_answers[1], {reference_answers[2].input, wrong}};
    const Status checked = check_known_answers(randomx_get_flags(), reference_key, answers);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), fmt::format(texts::randomx_check_failed, wrong, reference_answers[2].hash));

    const Status other_key = check_known_answers(randomx_get_flags(), "test key 001", {reference_answers.data(), 1});
    ASSERT_FALSE(other_key.ok());
    EXPECT_TRUE(other_key.error().starts_with(fmt::format(texts::randomx_check_failed, reference_answers[0].hash, "")))
        << other_key.error();
}

TEST(KnownAnswers, SameHashOnTwoContexts) {
    auto build = [](std::string_view seed) {
        return RandomxContext::build({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}, false, false)
            .context.value();
    };
    auto a = build(reference_key);
    auto b = build(reference_key);
    auto c = build("another seed");
    EXPECT_TRUE(check_same_hash(a, b, reference_answers[0].input).ok());
    const Status differs = check_same_hash(a, c, reference_answers[0].input);
    ASSERT_FALSE(differs.ok());
    EXPECT_TRUE(differs.error().starts_with(fmt::format(texts::randomx_check_failed, reference_answers[0].hash, "")))
        << differs.error();
}

}  // namespace

}  // namespace quenmar
