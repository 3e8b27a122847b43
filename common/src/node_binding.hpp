#pragma once
// Binding threads and memory to NUMA nodes, through hwloc. Each binding may
// be refused (a simulated machine, a container without the right): the
// caller says so once and goes on unbound.

#include <cstddef>
#include <memory>
#include <vector>

#include "result.hpp"
#include "topology.hpp"

struct hwloc_topology;

namespace quenmar {

// Owns a loaded hwloc topology, the one read_topology() reads. Its const
// operations may be called from any number of threads at once.
class NodeBinder {
public:
    // Error: "topologia hwloc non leggibile: <what failed>".
    static Result<std::shared_ptr<const NodeBinder>> load();
    ~NodeBinder();
    NodeBinder(const NodeBinder&) = delete;
    NodeBinder& operator=(const NodeBinder&) = delete;

    // On a simulated machine (HWLOC_SYNTHETIC, HWLOC_XMLFILE) hwloc would bind
    // nothing and say it did: both calls refuse with "macchina simulata".
    // Binds the calling thread to `node`'s processors. Error: the system's text.
    Status bind_thread(const NumaNode& node) const;
    // Binds [begin, begin + bytes) to `node`'s memory; takes effect for pages
    // not yet touched. Error: the system's text.
    Status bind_memory(void* begin, std::size_t bytes, const NumaNode& node) const;

private:
    explicit NodeBinder(hwloc_topology* topology) : topology_(topology) {}
    hwloc_topology* topology_;
};

// The node hashing thread `thread` runs on: the nodes' processors taken in
// turn (node 0's, then node 1's, ...), round again when the threads are more.
// An index into `nodes`; 0 when `nodes` is empty.
std::size_t node_of_thread(const std::vector<NumaNode>& nodes, std::uint64_t thread);

}  // namespace quenmar
