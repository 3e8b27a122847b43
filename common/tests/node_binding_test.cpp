#include "node_binding.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quenmar {

namespace {

// Threads take the nodes' processors in turn, then go round again.
TEST(NodeOfThread, TakesTheProcessorsInTurn) {
    const std::vector<NumaNode> two{{0, {0, 1}}, {1, {2}}};
    struct Case {
        const std::vector<NumaNode>* nodes;
        std::vector<std::size_t> expected;  // for threads 0, 1, 2, ...
    };
    const std::vector<NumaNode> none;
    const std::vector<NumaNode> one{{3, {4, 5}}};
    for (const Case& c : {Case{&two, {0, 0, 1, 0, 0, 1, 0}}, Case{&one, {0, 0, 0}}, Case{&none, {0, 0}}}) {
        std::vector<std::size_t> got;
        for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(node_of_thread(*c.nodes, i));
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_EQ(node_of_thread(two, 1000000000002), 0u);  // a count far above the processors
}

// A simulated machine cannot be bound: the refusal is a value, not a failure.
TEST(NodeBinder, RefusedOnASimulatedMachine) {
    ASSERT_EQ(setenv("HWLOC_SYNTHETIC", "pack:2 numa:1 core:1 pu:1", 1), 0);
    auto binder = NodeBinder::load();
    unsetenv("HWLOC_SYNTHETIC");
    ASSERT_TRUE(binder.ok()) << binder.error();
    std::vector<char> memory(1 << 16);
    EXPECT_FALSE(binder.value()->bind_thread({1, {1}}).ok());
    EXPECT_FALSE(binder.value()->bind_memory(memory.data(), memory.size(), {1, {1}}).ok());
}

}  // namespace

}  // namespace quenmar
