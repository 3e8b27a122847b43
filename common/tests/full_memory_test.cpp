// Full-memory builds fill a 2 GiB dataset: tens of seconds each, so they live
// apart from the quick tests.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "randomx.hpp"
#include "test_vector.hpp"

namespace quenmar {

namespace {

randomx_cache* cache_pretending_huge_pages(randomx_flags flags) {
    return randomx_alloc_cache(static_cast<randomx_flags>(flags & ~RANDOMX_FLAG_LARGE_PAGES));
}
randomx_dataset* dataset_without_huge_pages(randomx_flags flags) {
    if (flags & RANDOMX_FLAG_LARGE_PAGES) return nullptr;
    return randomx_alloc_dataset(flags);
}

// Kilobytes of this process's memory backed by transparent huge pages.
long anon_huge_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "AnonHugePages:" && in >> value) return value;
    }
    return -1;
}

bool transparent_huge_pages_possible() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !modes.empty() && modes.find("[never]") == std::string::npos;
}

TEST(FullMemory, MatchesTheTestVector) {
    auto built = RandomxContext::build({.seed = test_vector_key(), .full_mem = true}).context;
    ASSERT_TRUE(built.ok()) << built.error();
    const auto& context = *built.value();
    EXPECT_EQ(context.flags(), randomx_get_flags() | RANDOMX_FLAG_FULL_MEM);
    EXPECT_EQ(context.cache(), nullptr);  // given back once the dataset is filled
    EXPECT_NE(context.dataset(), nullptr);
    EXPECT_TRUE(context.full_mem());
    EXPECT_EQ(hash_test_input(built.value()), test_vector_hash);
}

// The cache got huge pages, the dataset did not: one notice, the cache still
// fills the dataset, and the flags lose LARGE_PAGES.
TEST(FullMemory, DatasetFallbackKeepsWorking) {
    ContextBuild build = RandomxContext::build({.seed = test_vector_key(),
                                                .full_mem = true,
                                                .large_pages = true,
                                                .allocator = {cache_pretending_huge_pages, dataset_without_huge_pages}});
    EXPECT_EQ(build.fallbacks, std::vector<PagesFallback>{PagesFallback::dataset});
    auto& built = build.context;
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built.value()->flags(), randomx_get_flags() | RANDOMX_FLAG_FULL_MEM);
    EXPECT_EQ(hash_test_input(built.value()), test_vector_hash);
    // The ordinary-memory dataset was advised onto transparent huge pages.
    if (transparent_huge_pages_possible()) {
        EXPECT_GT(anon_huge_kib(), 1024 * 1024) << "less than 1 GiB of the dataset on transparent huge pages";
    } else {
        std::cout << "transparent huge pages are off here: not checked\n";
    }
}

}  // namespace

}  // namespace quenmar
