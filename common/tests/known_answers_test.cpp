/*
 * Checks that RandomX hashes are compared correctly, both against a list of known answers and
 * between two contexts. Each result carries an outcome and a text: agreement, a difference that
 * names both hashes, or a check that could not run. The tests reach the failures by altering one
 * answer, changing the key, or passing an allocator that gives no cache. Expected texts are
 * formatted from the same templates as the real ones, so rewording a message does not break them.
 */
#include "known_answers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "texts.hpp"

namespace quenmar {

namespace {

// Changes one digit and keeps the length, so the result still looks like a hash: "63..." becomes
// "03...", and "03..." would become "13...". The hash must not be empty.
std::string wrong_hash(std::string_view hash) {
    std::string wrong(hash);
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    return wrong;
}

// The published answers hold with the flags the miner uses, whatever its mode;
// one answer changed, or another key, is reported with both hashes.
TEST(KnownAnswers, ReferenceAnswersAndAWrongOne) {
    EXPECT_TRUE(check_known_answers(randomx_get_flags()).agrees());
    EXPECT_TRUE(check_known_answers(randomx_get_flags() | RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES).agrees());

    const std::string wrong = wrong_hash(reference_answers[2].hash);
    // The wrong answer comes last, so the check has to go past two right ones to find it.
    const std::vector<KnownAnswer> answers{reference_answers[0], reference_answers[1], {reference_answers[2].input, wrong}};
    const HashCheck checked = check_known_answers(randomx_get_flags(), reference_key, answers);
    EXPECT_EQ(checked.outcome, CheckOutcome::differs);
    // The expected hash comes first in the text, then the computed one.
    EXPECT_EQ(checked.text, fmt::format(texts::randomx_check_failed, wrong, reference_answers[2].hash));

    const HashCheck other_key = check_known_answers(randomx_get_flags(), "test key 001", {reference_answers.data(), 1});
    EXPECT_EQ(other_key.outcome, CheckOutcome::differs);
    // The hash under the other key is not known here, so an empty second hash makes a prefix to
    // compare. This holds only while the template ends with that hash.
    EXPECT_TRUE(other_key.text.starts_with(fmt::format(texts::randomx_check_failed, reference_answers[0].hash, "")))
        << other_key.text;
}

// No memory for the cache: the check did not run, which is not a wrong hash.
TEST(KnownAnswers, NoMemoryIsNotAWrongHash) {
    RandomxAllocator no_memory;
    // Replaces the cache allocation alone; the allocator's other member keeps its default.
    no_memory.alloc_cache = [](randomx_flags) -> randomx_cache* { return nullptr; };
    const HashCheck checked = check_known_answers(randomx_get_flags(), reference_key, reference_answers, no_memory);
    EXPECT_EQ(checked.outcome, CheckOutcome::not_run);
    EXPECT_EQ(checked.text, texts::cache_alloc_failed);
}

TEST(KnownAnswers, SameHashOnTwoContexts) {
    // Each call builds a separate context, so a and b share a seed but not a cache.
    auto build = [](std::string_view seed) {
        return RandomxContext::build({.seed = {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()}})
            .context.value();
    };
    auto a = build(reference_key);
    auto b = build(reference_key);
    auto c = build("another seed");
    EXPECT_TRUE(check_same_hash(a, b, reference_answers[0].input).agrees());
    const HashCheck differs = check_same_hash(a, c, reference_answers[0].input);
    EXPECT_EQ(differs.outcome, CheckOutcome::differs);
    // The first context's hash takes the place of the expected one, and a uses the reference key,
    // so it is the published answer.
    EXPECT_TRUE(differs.text.starts_with(fmt::format(texts::randomx_check_failed, reference_answers[0].hash, "")))
        << differs.text;
}

}  // namespace

}  // namespace quenmar
