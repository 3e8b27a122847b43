/*
 * Checks building a RandomX context, the lifetime of the VMs that use it, and the division of a
 * dataset into ranges. A build allocates the cache, then a dataset in full-memory mode, and
 * retries without huge pages where they were asked for and refused. The tests replace the
 * allocation, VM creation and VM destruction functions with their own, which record calls in
 * static members; those must be cleared before each use. Working contexts are proved by hashing
 * the published test input. The real dataset is not allocated here, so the tests stay light.
 */
#include "randomx.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "randomx_vm.hpp"
#include "test_vector.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

TEST(RandomxContext, LightBuildMatchesTheTestVector) {
    ContextBuild build = RandomxContext::build({.seed = test_vector_key()});
    EXPECT_TRUE(build.fallbacks.empty());
    ASSERT_TRUE(build.context.ok()) << build.context.error();
    const auto& context = *build.context.value();
    // Nothing was asked beyond the defaults, so the library's own flags come through unchanged.
    EXPECT_EQ(context.flags(), randomx_get_flags());
    EXPECT_NE(context.cache(), nullptr);
    // A light VM works from the cache alone.
    EXPECT_EQ(context.dataset(), nullptr);
    EXPECT_FALSE(context.full_mem());
    EXPECT_EQ(context.seed(), test_vector_key());
    EXPECT_EQ(hash_test_input(build.context.value()), test_vector_hash);
}

TEST(RandomxContext, EmptySeedAndEqualSeeds) {
    auto empty = RandomxContext::build({}).context;
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty.value()->seed().empty());

    auto again = RandomxContext::build({}).context;
    ASSERT_TRUE(again.ok());
    // Equal seeds still give two separate contexts; a build does not hand out an earlier one.
    EXPECT_NE(empty.value().get(), again.value().get());
    EXPECT_EQ(empty.value()->seed(), again.value()->seed());
    EXPECT_EQ(hash_test_input(empty.value()), hash_test_input(again.value()));
}

// The destroy seam: records, at each VM's destruction, whether the watched
// context was still alive.
struct DestroyWatch {
    // A weak pointer, so watching does not itself keep the context alive.
    static inline std::weak_ptr<const RandomxContext> context;
    static inline std::vector<bool> alive_at_destroy;
    static void destroy(randomx_vm* vm) {
        // Noted before the VM is destroyed, since the question is whether the context still exists
        // at that moment.
        alive_at_destroy.push_back(!context.expired());
        randomx_destroy_vm(vm);
    }
};

// A VM keeps its context alive however the other holders let go, and lets go
// of it only once the VM is gone.
TEST(RandomxVm, HoldsItsContextUntilItIsDestroyed) {
    auto built = RandomxContext::build({.seed = test_vector_key()}).context;
    ASSERT_TRUE(built.ok());
    std::weak_ptr<const RandomxContext> watch = built.value();
    DestroyWatch::context = watch;
    // Static, so entries from an earlier run in the same process would otherwise remain.
    DestroyWatch::alive_at_destroy.clear();
    // Moving the pointer in leaves the VM as the sole owner. A copy left in built would keep the
    // context alive and break the check for its end below.
    auto vm = RandomxVm::create(std::move(built.value()), randomx_create_vm, 0, DestroyWatch::destroy);
    ASSERT_TRUE(vm.ok()) << vm.error();
    EXPECT_FALSE(watch.expired());
    RandomxVm moved = std::move(vm.value());
    // The moved-from VM is empty, so the same randomx_vm is not destroyed twice.
    EXPECT_FALSE(vm.value());
    const std::string input = "This is a test";
    unsigned char hash[RANDOMX_HASH_SIZE];
    // Hashing after the move shows that the VM still works with its context held only through
    // itself.
    randomx_calculate_hash(moved.get(), input.data(), input.size(), hash);
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(DestroyWatch::alive_at_destroy.empty());
    // Assigning an empty VM destroys the one held, which then releases the context.
    moved = RandomxVm();
    EXPECT_TRUE(watch.expired());
    // The VM was the context's last holder, and the context was alive when the VM went.
    EXPECT_EQ(DestroyWatch::alive_at_destroy, std::vector<bool>{true});

    auto other = RandomxContext::build({.seed = test_vector_key()}).context;
    ASSERT_TRUE(other.ok());
    // A null from the creation function must become an error value, not a VM that holds null.
    auto refused = RandomxVm::create(other.value(), [](randomx_flags, randomx_cache*, randomx_dataset*) {
        return static_cast<randomx_vm*>(nullptr);
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), texts::vm_create_failed);
}

// The allocation seam: records the flags of every call and fails as told.
struct FakeAllocations {
    // Static, because the allocator is given plain functions that have no object to keep state in.
    static inline std::vector<unsigned> cache_calls, dataset_calls;
    static inline bool cache_fails_with_large_pages = false, cache_fails = false;
    static inline bool dataset_fails_with_large_pages = false, dataset_fails = false;

    // Needed before each case: both the recorded calls and the failure switches carry over from
    // the last one.
    static void reset() {
        cache_calls.clear();
        dataset_calls.clear();
        cache_fails_with_large_pages = cache_fails = dataset_fails_with_large_pages = dataset_fails = false;
    }
    static bool large(randomx_flags flags) { return (flags & RANDOMX_FLAG_LARGE_PAGES) != 0; }
    // Clears the huge-page bit and leaves the others, so the mode and CPU flags still reach the
    // library.
    static randomx_flags ordinary(randomx_flags flags) {
        return static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES);
    }
    // Pretends to get huge pages, so tests do not depend on the machine's.
    static randomx_cache* alloc_cache(randomx_flags flags) {
        // Records the flags as asked, before the huge-page bit is removed, so a first try and its
        // retry can be told apart.
        cache_calls.push_back(flags);
        // cache_fails refuses both tries; cache_fails_with_large_pages refuses the first and lets
        // the retry through.
        if (cache_fails || (cache_fails_with_large_pages && large(flags))) return nullptr;
        return randomx_alloc_cache(ordinary(flags));
    }
    static randomx_dataset* alloc_dataset(randomx_flags flags) {
        // Recorded before a refusal too, so failed tries appear in the list.
        dataset_calls.push_back(flags);
        if (dataset_fails || (dataset_fails_with_large_pages && large(flags))) return nullptr;
        return randomx_alloc_dataset(ordinary(flags));
    }
    static RandomxAllocator allocator() { return {alloc_cache, alloc_dataset}; }
};

// Every way an allocation can fail, with or without huge pages asked for:
// what the build reports, what it returns, and which allocations it tried.
TEST(RandomxContext, AllocationFailures) {
    // Plain unsigned values, to match the recorded calls they are compared with.
    const unsigned light = randomx_get_flags();
    const unsigned full = light | RANDOMX_FLAG_FULL_MEM;
    const unsigned huge = RANDOMX_FLAG_LARGE_PAGES;
    struct Case {
        const char* name;
        bool full_mem, large_pages;
        bool cache_fails_with_large_pages, cache_fails, dataset_fails;
        std::vector<PagesFallback> fallbacks;
        const char* error;  // null: the build succeeds with the test vector
        std::vector<unsigned> cache_calls, dataset_calls;
    };
    // In the third case the cache is tried with full | huge, then full. The build has now given up
    // huge pages, so the dataset is tried once, with full, and only the cache is reported. In the
    // fourth the cache keeps huge pages, so the dataset gets both tries and is the one reported,
    // though the build fails. The full-memory cases all refuse the dataset, so none has to be
    // allocated or filled.
    const Case cases[] = {
        {"no cache, no huge pages asked: no notice", false, false, false, true, false, {},
         texts::cache_alloc_failed, {light}, {}},
        {"light cache falls back once", false, true, true, false, false, {PagesFallback::cache}, nullptr,
         {light | huge, light}, {}},
        {"cache fell back, so the dataset asks for none", true, true, true, false, true, {PagesFallback::cache},
         texts::dataset_alloc_failed, {full | huge, full}, {full}},
        {"dataset failing in every form", true, true, false, false, true, {PagesFallback::dataset},
         texts::dataset_alloc_failed, {full | huge}, {full | huge, full}},
        {"no dataset, no huge pages asked: no notice", true, false, false, false, true, {},
         texts::dataset_alloc_failed, {full}, {full}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAllocations::reset();
        FakeAllocations::cache_fails_with_large_pages = c.cache_fails_with_large_pages;
        FakeAllocations::cache_fails = c.cache_fails;
        FakeAllocations::dataset_fails = c.dataset_fails;
        ContextBuild build = RandomxContext::build({.seed = test_vector_key(),
                                                    .full_mem = c.full_mem,
                                                    .large_pages = c.large_pages,
                                                    .allocator = FakeAllocations::allocator()});
        // Checked before the outcome because fallbacks are reported for failed builds too.
        EXPECT_EQ(build.fallbacks, c.fallbacks);
        if (c.error != nullptr) {
            ASSERT_FALSE(build.context.ok());
            EXPECT_EQ(build.context.error(), c.error);
        } else {
            ASSERT_TRUE(build.context.ok()) << build.context.error();
            // The one case that succeeds is a light build, so the library's default flags are
            // exactly what should remain.
            EXPECT_EQ(build.context.value()->flags(), randomx_get_flags());  // the huge-page flag dropped
            EXPECT_EQ(hash_test_input(build.context.value()), test_vector_hash);
        }
        // Compares order as well as content: the huge-page try must come before the ordinary one.
        EXPECT_EQ(FakeAllocations::cache_calls, c.cache_calls);
        EXPECT_EQ(FakeAllocations::dataset_calls, c.dataset_calls);
    }
}

TEST(DatasetSplit, ContiguousRangesLastTakesTheRemainder) {
    const unsigned long items = 34'078'719;
    EXPECT_EQ(dataset_split(items, 1), (std::vector<ItemRange>{{0, items}}));
    // Zero parts is treated as one, so the whole dataset is still covered and nothing divides by
    // zero.
    EXPECT_EQ(dataset_split(items, 0), (std::vector<ItemRange>{{0, items}}));
    // 34,078,719 / 4 is 8,519,679 with 3 left over, so the last range has 8,519,682 items.
    EXPECT_EQ(dataset_split(items, 4), (std::vector<ItemRange>{{0, 8'519'679},
                                                               {8'519'679, 8'519'679},
                                                               {17'039'358, 8'519'679},
                                                               {25'559'037, 8'519'682}}));
    const auto eight = dataset_split(items, 8);
    ASSERT_EQ(eight.size(), 8u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(eight[i], (ItemRange{i * 4'259'839ul, 4'259'839}));
    // Seven ranges of 4,259,839 end at 29,818,873; the last takes its own share and the 7 left
    // over.
    EXPECT_EQ(eight[7], (ItemRange{29'818'873, 4'259'846}));
    const auto sixteen = dataset_split(items, 16);
    ASSERT_EQ(sixteen.size(), 16u);
    unsigned long next = 0;
    for (const auto& range : sixteen) {
        // Each range must start where the one before it ended, so no item is missed or filled
        // twice. The final sum then shows that the ranges reach the end.
        EXPECT_EQ(range.start, next);
        next += range.count;
    }
    EXPECT_EQ(next, items);
    EXPECT_EQ(sixteen[0].count, items / 16);
    EXPECT_EQ(sixteen[15].count, items - 15 * (items / 16));
}

}  // namespace

}  // namespace quenmar
