/*
 * Loads an hwloc topology and reduces it to plain values, so that no hwloc object outlives the
 * call. The processors this process may use are worked out first, as one bitmap; NUMA nodes and L3
 * caches are then intersected with it, and those left without a processor are dropped. The thread
 * count for the L3 caches is computed from that result alone.
 */
#include "topology.hpp"

#include <fmt/format.h>
#include <hwloc.h>

#include <algorithm>
#include <memory>

#include "texts.hpp"

namespace quenmar {

namespace {

struct TopologyDeleter {
    void operator()(hwloc_topology* topology) const { hwloc_topology_destroy(topology); }
};
using TopologyHandle = std::unique_ptr<hwloc_topology, TopologyDeleter>;

struct BitmapDeleter {
    void operator()(hwloc_bitmap_s* bitmap) const { hwloc_bitmap_free(bitmap); }
};
using Bitmap = std::unique_ptr<hwloc_bitmap_s, BitmapDeleter>;

Error failed(const char* what) { return Error{fmt::format(texts::topology_unreadable, what)}; }

// Ours within `set`, as operating-system processor numbers.
std::vector<unsigned> processors_in(hwloc_const_cpuset_t set, hwloc_const_cpuset_t ours) {
    std::vector<unsigned> processors;
    Bitmap both(hwloc_bitmap_alloc());
    if (!both) return processors;
    hwloc_bitmap_and(both.get(), set, ours);
    for (int index = hwloc_bitmap_first(both.get()); index >= 0; index = hwloc_bitmap_next(both.get(), index)) {
        processors.push_back(static_cast<unsigned>(index));
    }
    return processors;
}

}  // namespace

Result<Topology> read_topology(const std::optional<std::string>& synthetic) {
    hwloc_topology_t raw = nullptr;
    if (hwloc_topology_init(&raw) != 0) return failed("hwloc_topology_init");
    TopologyHandle handle(raw);
    // hwloc takes the description only between init and load, so this step can't move below the
    // load.
    if (synthetic && hwloc_topology_set_synthetic(raw, synthetic->c_str()) != 0) {
        return failed("hwloc_topology_set_synthetic");
    }
    if (hwloc_topology_load(raw) != 0) return failed("hwloc_topology_load");

    Topology topology;
    topology.this_system = hwloc_topology_is_thissystem(raw) != 0;
    Bitmap ours(hwloc_bitmap_dup(hwloc_topology_get_allowed_cpuset(raw)));
    if (!ours) return failed("hwloc_bitmap_dup");
    // The calling thread's binding says nothing about a described machine, so it narrows the set
    // on this system only. If it can't be read or shares no processor with the allowed set, the
    // allowed set stands as it is.
    if (topology.this_system) {
        Bitmap bound(hwloc_bitmap_alloc());
        if (bound && hwloc_get_cpubind(raw, bound.get(), HWLOC_CPUBIND_THREAD) == 0 &&
            hwloc_bitmap_intersects(bound.get(), ours.get())) {
            hwloc_bitmap_and(ours.get(), ours.get(), bound.get());
        }
    }
    const int weight = hwloc_bitmap_weight(ours.get());
    // The weight is 0 for an empty set and -1 for an infinite one; neither gives a usable count.
    if (weight <= 0) return failed("nessun processore");
    topology.processors = static_cast<std::uint64_t>(weight);

    for (hwloc_obj_t node = nullptr; (node = hwloc_get_next_obj_by_type(raw, HWLOC_OBJ_NUMANODE, node)) != nullptr;) {
        if (node->cpuset == nullptr) continue;
        auto processors = processors_in(node->cpuset, ours.get());
        if (!processors.empty()) topology.nodes.push_back({node->os_index, std::move(processors)});
    }
    for (hwloc_obj_t cache = nullptr; (cache = hwloc_get_next_obj_by_type(raw, HWLOC_OBJ_L3CACHE, cache)) != nullptr;) {
        if (cache->cpuset == nullptr || cache->attr == nullptr) continue;
        const auto shared = processors_in(cache->cpuset, ours.get()).size();
        if (shared > 0) topology.l3.push_back({cache->attr->cache.size, shared});
    }
    return topology;
}

std::optional<std::uint64_t> threads_l3_holds(const Topology& topology) {
    if (topology.l3.empty()) return std::nullopt;
    constexpr std::uint64_t scratchpad = 2u << 20;
    std::uint64_t threads = 0;
    // A 32 MiB cache with 8 of our processors has room for 16 scratchpads but adds 8; a 6 MiB one
    // with 8 processors adds 3. A cache under 2 MiB adds 0, which is why the sum is raised to 1
    // below.
    for (const CacheDomain& cache : topology.l3) threads += std::min(cache.bytes / scratchpad, cache.processors);
    return std::max<std::uint64_t>(threads, 1);
}

}  // namespace quenmar
