/*
 * Binds threads and memory areas to NUMA nodes through one loaded hwloc topology, and spreads
 * thread numbers over the nodes. Each bind call refuses a simulated machine first, then builds a
 * bitmap of its own, so calls share only the topology.
 */
#include "node_binding.hpp"

#include <fmt/format.h>
#include <hwloc.h>

#include <cerrno>

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

struct BitmapDeleter {
    void operator()(hwloc_bitmap_s* bitmap) const { hwloc_bitmap_free(bitmap); }
};
using Bitmap = std::unique_ptr<hwloc_bitmap_s, BitmapDeleter>;

// Reads errno, so it must be called straight after the failed hwloc call, before anything else can
// change it.
Error refused(const char* call) { return Error{fmt::format("{}: {}", call, system_error_text(errno))}; }

}  // namespace

Result<std::shared_ptr<const NodeBinder>> NodeBinder::load() {
    hwloc_topology_t topology = nullptr;
    if (hwloc_topology_init(&topology) != 0) return Error{fmt::format(texts::topology_unreadable, "hwloc_topology_init")};
    if (hwloc_topology_load(topology) != 0) {
        hwloc_topology_destroy(topology);
        return Error{fmt::format(texts::topology_unreadable, "hwloc_topology_load")};
    }
    // The constructor is private, so make_shared cannot reach it. From here the object owns the
    // topology and its destructor frees it.
    return std::shared_ptr<const NodeBinder>(new NodeBinder(topology));
}

NodeBinder::~NodeBinder() { hwloc_topology_destroy(topology_); }

Status NodeBinder::bind_thread(const NumaNode& node) const {
    if (!hwloc_topology_is_thissystem(topology_)) return Error{texts::numa_simulated};
    Bitmap set(hwloc_bitmap_alloc());
    if (!set) return Error{"hwloc_bitmap_alloc"};
    for (unsigned processor : node.processors) hwloc_bitmap_set(set.get(), processor);
    if (hwloc_set_cpubind(topology_, set.get(), HWLOC_CPUBIND_THREAD) != 0) return refused("hwloc_set_cpubind");
    return ok_status();
}

Status NodeBinder::bind_memory(void* begin, std::size_t bytes, const NumaNode& node) const {
    if (!hwloc_topology_is_thissystem(topology_)) return Error{texts::numa_simulated};
    Bitmap set(hwloc_bitmap_alloc());
    if (!set) return Error{"hwloc_bitmap_alloc"};
    // The bit is a node number, not a processor; HWLOC_MEMBIND_BYNODESET below tells hwloc to read
    // it so.
    hwloc_bitmap_set(set.get(), node.index);
    if (hwloc_set_area_membind(topology_, begin, bytes, set.get(), HWLOC_MEMBIND_BIND, HWLOC_MEMBIND_BYNODESET) != 0) {
        return refused("hwloc_set_area_membind");
    }
    return ok_status();
}

std::size_t node_of_thread(const std::vector<NumaNode>& nodes, std::uint64_t thread) {
    std::uint64_t processors = 0;
    for (const NumaNode& node : nodes) processors += node.processors.size();
    // Avoids a modulo by zero, also when nodes exist but list no processors.
    if (processors == 0) return 0;
    // With nodes of 4 and 2 processors, thread 5 gives 5 % 6 = 5, passes node 0 with 1 left and
    // lands on node 1; thread 6 wraps to node 0.
    std::uint64_t at = thread % processors;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (at < nodes[k].processors.size()) return k;
        at -= nodes[k].processors.size();
    }
    return 0;
}

}  // namespace quenmar
