#include "randomx_plan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenmar {

namespace {

// Fixed library flags and a small dataset, so the table reads without the machine.
constexpr randomx_flags library = RANDOMX_FLAG_JIT | RANDOMX_FLAG_HARD_AES;
constexpr randomx_flags full = library | RANDOMX_FLAG_FULL_MEM;
constexpr randomx_flags huge = RANDOMX_FLAG_LARGE_PAGES;
constexpr unsigned long items = 10;

// What a build asks for, from the request and the machine alone.
TEST(BuildPlan, DecidesFlagsDatasetsAndFills) {
    const std::vector<NumaNode> two_nodes = {{0, {0, 1, 2}}, {1, {3}}};
    const std::vector<NumaNode> one_node = {{0, {0, 1}}};
    const std::vector<ItemRange> all_items = {{0, 10}};
    const std::vector<ItemRange> in_three = {{0, 3}, {3, 3}, {6, 4}};
    struct Case {
        const char* name;
        bool full_mem, large_pages;
        std::vector<NumaNode> nodes;
        std::uint64_t processors;
        BuildPlan plan;
    };
    const Case cases[] = {
        {"light: the cache alone", false, false, two_nodes, 3, {library, {}, 0}},
        {"light with huge pages", false, true, {}, 3, {library | huge, {}, 0}},
        {"full: one dataset on every processor", true, false, {}, 3, {full, {{std::nullopt, in_three}}, 640}},
        {"full with huge pages", true, true, {}, 1, {full | huge, {{std::nullopt, all_items}}, 640}},
        {"no processors known: one fill", true, false, {}, 0, {full, {{std::nullopt, all_items}}, 640}},
        {"one node: one dataset, unbound", true, false, one_node, 3, {full, {{std::nullopt, in_three}}, 640}},
        {"two nodes: one dataset each, split by its processors", true, true, two_nodes, 8,
         {full | huge, {{0, in_three}, {1, all_items}}, 640}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuildPlan plan = plan_build(c.full_mem, c.large_pages, c.nodes, {library, c.processors, c.full_mem ? items : 0});
        EXPECT_EQ(plan.flags, c.plan.flags);
        EXPECT_EQ(plan.datasets, c.plan.datasets);
        EXPECT_EQ(plan.dataset_bytes, c.plan.dataset_bytes);
    }
}

// An allocation with huge pages tries once more without them; one without
// them has no second try. The datasets are advised only when huge pages were
// asked and the build ended without them.
TEST(BuildPlan, HugePageFallbacks) {
    struct Case {
        randomx_flags tried;
        std::optional<randomx_flags> retry;
    };
    const Case cases[] = {
        {library | huge, library},
        {full | huge, full},
        {library, std::nullopt},
        {full, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.tried));
        EXPECT_EQ(fallback_flags(c.tried), c.retry);
    }
    const BuildPlan asked{full | huge, {}, 0};
    const BuildPlan not_asked{full, {}, 0};
    EXPECT_TRUE(advise_datasets(asked, full));
    EXPECT_FALSE(advise_datasets(asked, full | huge));
    EXPECT_FALSE(advise_datasets(not_asked, full));
}

}  // namespace

}  // namespace quenmar
