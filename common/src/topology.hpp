#pragma once
// The machine as hwloc sees it, restricted to the processors this process may
// run on: its NUMA nodes and L3 caches. HWLOC_SYNTHETIC and HWLOC_XMLFILE
// replace the machine (hwloc reads them), which is how other machines are
// tried on this one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace quenmar {

// A NUMA node and the processors of ours on it (operating-system numbers).
struct NumaNode {
    unsigned index = 0;  // the node's operating-system number
    std::vector<unsigned> processors;
    bool operator==(const NumaNode&) const = default;
};

// An L3 cache and how many of our processors share it.
struct CacheDomain {
    std::uint64_t bytes = 0;
    std::uint64_t processors = 0;
    bool operator==(const CacheDomain&) const = default;
};

struct Topology {
    std::vector<NumaNode> nodes;   // only nodes with at least one of our processors
    std::vector<CacheDomain> l3;   // only caches over at least one of our processors; empty when none is known
    std::uint64_t processors = 0;  // ours, at least 1 once read
    bool this_system = true;       // false for HWLOC_SYNTHETIC, HWLOC_XMLFILE or a synthetic description
};

// Reads the topology of this machine, or the one HWLOC_SYNTHETIC or
// HWLOC_XMLFILE describe, or `synthetic` (hwloc's synthetic description, as
// lstopo takes it; tests pass it) when given. Our processors are those the
// process is allowed (cgroup cpuset) and, on this system, those of the
// calling thread's affinity. A cgroup CPU quota is not a set of processors:
// available_processors() applies it to counts. Any thread; about a
// millisecond. Error: "topologia hwloc non leggibile: <what failed>".
Result<Topology> read_topology(const std::optional<std::string>& synthetic = std::nullopt);

// How many RandomX threads the L3 caches hold: each thread's 2 MiB scratchpad
// in cache, per cache at most one thread per processor, summed over the
// caches. Nothing when no L3 is known; otherwise at least 1.
std::optional<std::uint64_t> threads_l3_holds(const Topology& topology);

}  // namespace quenmar
