#include "topology.hpp"

#include <gtest/gtest.h>
#include <hwloc.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quenmar {

namespace {

constexpr std::uint64_t mib = 1u << 20;

struct Machine {
    const char* description;            // hwloc's synthetic form
    std::vector<NumaNode> nodes;        // what read_topology finds
    std::vector<CacheDomain> l3;
    std::optional<std::uint64_t> holds; // threads_l3_holds
};

TEST(Topology, SyntheticMachines) {
    const std::vector<Machine> machines{
        // Two nodes, one 8 MiB L3 each over 4 processors: 4 threads per cache.
        {"pack:2 numa:1 l3:1(size=8MiB) core:2 pu:2",
         {{0, {0, 1, 2, 3}}, {1, {4, 5, 6, 7}}},
         {{8 * mib, 4}, {8 * mib, 4}},
         8},
        // A small L3 for 8 processors: 2 threads, not 8.
        {"pack:1 numa:1 l3:1(size=4MiB) core:4 pu:2", {{0, {0, 1, 2, 3, 4, 5, 6, 7}}}, {{4 * mib, 8}}, 2},
        // A 3 MiB cache holds one scratchpad, not one and a half.
        {"pack:1 numa:1 l3:2(size=3MiB) core:2 pu:1", {{0, {0, 1, 2, 3}}}, {{3 * mib, 2}, {3 * mib, 2}}, 2},
        // Smaller than one scratchpad: still one thread.
        {"pack:1 numa:1 l3:1(size=1MiB) core:2 pu:1", {{0, {0, 1}}}, {{1 * mib, 2}}, 1},
        // A big cache holds no more threads than it has processors.
        {"pack:1 numa:1 l3:1(size=64MiB) core:3 pu:1", {{0, {0, 1, 2}}}, {{64 * mib, 3}}, 3},
        // No L3 known: nothing to go by.
        {"pack:1 numa:1 core:2 pu:1", {{0, {0, 1}}}, {}, std::nullopt},
    };
    for (const Machine& machine : machines) {
        SCOPED_TRACE(machine.description);
        auto read = read_topology(std::string(machine.description));
        ASSERT_TRUE(read.ok()) << read.error();
        const Topology& topology = read.value();
        EXPECT_FALSE(topology.this_system);
        EXPECT_EQ(topology.nodes, machine.nodes);
        EXPECT_EQ(topology.l3, machine.l3);
        std::uint64_t processors = 0;
        for (const NumaNode& node : machine.nodes) processors += node.processors.size();
        EXPECT_EQ(topology.processors, processors);
        EXPECT_EQ(threads_l3_holds(topology), machine.holds);
    }
}

// The variables that replace the machine for the whole program: a synthetic
// description, and an XML file written from one.
TEST(Topology, HwlocVariables) {
    const char* description = "pack:2 numa:1 l3:1(size=2MiB) core:1 pu:1";
    const std::string xml = ::testing::TempDir() + "quenmar_topology.xml";
    hwloc_topology_t exported = nullptr;
    ASSERT_EQ(hwloc_topology_init(&exported), 0);
    ASSERT_EQ(hwloc_topology_set_synthetic(exported, description), 0);
    ASSERT_EQ(hwloc_topology_load(exported), 0);
    ASSERT_EQ(hwloc_topology_export_xml(exported, xml.c_str(), 0), 0);
    hwloc_topology_destroy(exported);

    for (const auto& [name, value] : {std::pair{"HWLOC_SYNTHETIC", std::string(description)},
                                      std::pair{"HWLOC_XMLFILE", xml}}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
        auto read = read_topology();
        unsetenv(name);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_FALSE(read.value().this_system);
        EXPECT_EQ(read.value().nodes.size(), 2u);
        EXPECT_EQ(threads_l3_holds(read.value()), 2u);
    }
    std::remove(xml.c_str());
}

// This machine: our processors are those of the affinity mask.
TEST(Topology, ThisMachineFollowsTheAffinity) {
    auto read = read_topology();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read.value().this_system);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(read.value().processors, static_cast<std::uint64_t>(CPU_COUNT(&all)));
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: nothing to narrow";

    cpu_set_t one;
    CPU_ZERO(&one);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    auto narrowed = read_topology();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(narrowed.ok()) << narrowed.error();
    EXPECT_EQ(narrowed.value().processors, 1u);
    ASSERT_FALSE(narrowed.value().nodes.empty());
    EXPECT_EQ(narrowed.value().nodes[0].processors, std::vector<unsigned>{static_cast<unsigned>(first)});
    for (const CacheDomain& cache : narrowed.value().l3) EXPECT_EQ(cache.processors, 1u);
}

}  // namespace

}  // namespace quenmar
