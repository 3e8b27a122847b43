#include "randomx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "test_vector.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(RandomxContext, LightBuildMatchesTheTestVector) {
    auto built = RandomxContext::build(test_vector_key(), false, false);
    ASSERT_TRUE(built.ok()) << built.error();
    const auto& context = *built.value();
    EXPECT_EQ(context.flags(), randomx_get_flags());
    EXPECT_NE(context.cache(), nullptr);
    EXPECT_EQ(context.dataset(), nullptr);
    EXPECT_FALSE(context.full_mem());
    EXPECT_EQ(context.seed(), test_vector_key());
    EXPECT_EQ(hash_test_input(context), test_vector_hash);
}

TEST(RandomxContext, EmptySeedAndEqualSeeds) {
    auto empty = RandomxContext::build({}, false, false);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty.value()->seed().empty());

    auto again = RandomxContext::build({}, false, false);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(empty.value().get(), again.value().get());
    EXPECT_EQ(empty.value()->seed(), again.value()->seed());
    EXPECT_EQ(hash_test_input(*empty.value()), hash_test_input(*again.value()));
}

// The allocation seam: records the flags of every call and fails as told.
struct FakeAllocations {
    static inline std::vector<unsigned> cache_calls, dataset_calls;
    static inline bool cache_fails_with_large_pages = false, cache_fails = false;
    static inline bool dataset_fails_with_large_pages = false, dataset_fails = false;

    static void reset() {
        cache_calls.clear();
        dataset_calls.clear();
        cache_fails_with_large_pages = cache_fails = dataset_fails_with_large_pages = dataset_fails = false;
    }
    static bool large(randomx_flags flags) { return (flags & RANDOMX_FLAG_LARGE_PAGES) != 0; }
    static randomx_flags ordinary(randomx_flags flags) {
        return static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES);
    }
    // Pretends to get huge pages, so tests do not depend on the machine's.
    static randomx_cache* alloc_cache(randomx_flags flags) {
        cache_calls.push_back(flags);
        if (cache_fails || (cache_fails_with_large_pages && large(flags))) return nullptr;
        return randomx_alloc_cache(ordinary(flags));
    }
    static randomx_dataset* alloc_dataset(randomx_flags flags) {
        dataset_calls.push_back(flags);
        if (dataset_fails || (dataset_fails_with_large_pages && large(flags))) return nullptr;
        return randomx_alloc_dataset(ordinary(flags));
    }
    static RandomxAllocator allocator() { return {alloc_cache, alloc_dataset}; }
};

class BuildFailures : public testing::Test {
protected:
    void SetUp() override { FakeAllocations::reset(); }
};

const std::string cache_notice =
    "[ripiego] huge pages non disponibili: proseguo senza huge pages (~20-30% di hashrate in meno, ma mina)\n";
const std::string dataset_notice = "[ripiego] huge pages insufficienti per i 2 GB del dataset: proseguo senza\n";

TEST_F(BuildFailures, CacheWithoutHugePagesFailsSilently) {
    FakeAllocations::cache_fails = true;
    CaptureStderr();
    auto built = RandomxContext::build(test_vector_key(), false, false, FakeAllocations::allocator());
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "randomx_alloc_cache ha restituito NULL (RAM insufficiente?)");
    EXPECT_EQ(FakeAllocations::cache_calls.size(), 1u);
}

TEST_F(BuildFailures, LightCacheFallsBackOnce) {
    FakeAllocations::cache_fails_with_large_pages = true;
    CaptureStderr();
    auto built = RandomxContext::build(test_vector_key(), false, true, FakeAllocations::allocator());
    EXPECT_EQ(GetCapturedStderr(), cache_notice);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built.value()->flags(), randomx_get_flags());
    ASSERT_EQ(FakeAllocations::cache_calls.size(), 2u);
    EXPECT_EQ(FakeAllocations::cache_calls[0], randomx_get_flags() | RANDOMX_FLAG_LARGE_PAGES);
    EXPECT_EQ(FakeAllocations::cache_calls[1], randomx_get_flags());
    EXPECT_TRUE(FakeAllocations::dataset_calls.empty());
    EXPECT_EQ(hash_test_input(*built.value()), test_vector_hash);
}

TEST_F(BuildFailures, CacheFallbackThenDatasetAllocatedWithoutHugePagesAtOnce) {
    FakeAllocations::cache_fails_with_large_pages = true;
    FakeAllocations::dataset_fails = true;
    CaptureStderr();
    auto built = RandomxContext::build(test_vector_key(), true, true, FakeAllocations::allocator());
    EXPECT_EQ(GetCapturedStderr(), cache_notice);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)");
    const unsigned full = randomx_get_flags() | RANDOMX_FLAG_FULL_MEM;
    EXPECT_EQ(FakeAllocations::cache_calls, (std::vector<unsigned>{full | RANDOMX_FLAG_LARGE_PAGES, full}));
    EXPECT_EQ(FakeAllocations::dataset_calls, std::vector<unsigned>{full});
}

TEST_F(BuildFailures, DatasetFailingInEveryForm) {
    FakeAllocations::dataset_fails = true;
    CaptureStderr();
    auto built = RandomxContext::build(test_vector_key(), true, true, FakeAllocations::allocator());
    EXPECT_EQ(GetCapturedStderr(), dataset_notice);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)");
    const unsigned full = randomx_get_flags() | RANDOMX_FLAG_FULL_MEM;
    EXPECT_EQ(FakeAllocations::cache_calls, std::vector<unsigned>{full | RANDOMX_FLAG_LARGE_PAGES});
    EXPECT_EQ(FakeAllocations::dataset_calls, (std::vector<unsigned>{full | RANDOMX_FLAG_LARGE_PAGES, full}));
}

TEST_F(BuildFailures, DatasetWithoutHugePagesFailsSilently) {
    FakeAllocations::dataset_fails = true;
    CaptureStderr();
    auto built = RandomxContext::build(test_vector_key(), true, false, FakeAllocations::allocator());
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(FakeAllocations::dataset_calls.size(), 1u);
}

TEST(DatasetSplit, ContiguousRangesLastTakesTheRemainder) {
    const unsigned long items = 34'078'719;
    EXPECT_EQ(dataset_split(items, 1), (std::vector<ItemRange>{{0, items}}));
    EXPECT_EQ(dataset_split(items, 0), (std::vector<ItemRange>{{0, items}}));
    EXPECT_EQ(dataset_split(items, 4), (std::vector<ItemRange>{{0, 8'519'679},
                                                               {8'519'679, 8'519'679},
                                                               {17'039'358, 8'519'679},
                                                               {25'559'037, 8'519'682}}));
    const auto eight = dataset_split(items, 8);
    ASSERT_EQ(eight.size(), 8u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(eight[i], (ItemRange{i * 4'259'839ul, 4'259'839}));
    EXPECT_EQ(eight[7], (ItemRange{29'818'873, 4'259'846}));
    const auto sixteen = dataset_split(items, 16);
    ASSERT_EQ(sixteen.size(), 16u);
    unsigned long next = 0;
    for (const auto& range : sixteen) {
        EXPECT_EQ(range.start, next);
        next += range.count;
    }
    EXPECT_EQ(next, items);
    EXPECT_EQ(sixteen[0].count, items / 16);
    EXPECT_EQ(sixteen[15].count, items - 15 * (items / 16));
}

TEST(RunRanges, RangesWhoseThreadCannotStartRunOnTheCaller) {
    const auto ranges = dataset_split(1000, 5);
    std::mutex lock;
    std::vector<ItemRange> done;
    std::set<std::thread::id> workers;
    int starts = 0;
    const ThreadStarter refuse_every_other = [&starts](std::function<void()> body) -> std::optional<std::thread> {
        if (starts++ % 2 == 1) return std::nullopt;
        return std::thread(std::move(body));
    };
    run_ranges(ranges, [&](ItemRange range) {
        std::lock_guard guard(lock);
        done.push_back(range);
        workers.insert(std::this_thread::get_id());
    }, refuse_every_other);
    std::sort(done.begin(), done.end(), [](auto a, auto b) { return a.start < b.start; });
    EXPECT_EQ(done, ranges);
    EXPECT_TRUE(workers.count(std::this_thread::get_id()));
}

}  // namespace
