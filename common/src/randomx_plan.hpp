#pragma once
// What a context build asks for before it allocates anything: the flags, the
// huge-page fallback rule, the datasets and how their filling is split. Pure:
// decided from the request and the machine's figures alone.

#include <randomx.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "topology.hpp"

namespace quenmar {

// One thread's share of the dataset items.
struct ItemRange {
    unsigned long start;
    unsigned long count;
    bool operator==(const ItemRange&) const = default;
};

// `items` cut into `threads` contiguous ranges (threads taken as 1 when 0):
// each gets items / threads, the last also the remainder.
std::vector<ItemRange> dataset_split(unsigned long items, std::uint64_t threads);

// What the library and the machine say, read once per build.
struct BuildMachine {
    randomx_flags library_flags;  // randomx_get_flags()
    std::uint64_t processors;     // processors available, for a dataset filled by all of them
    unsigned long dataset_items;  // randomx_dataset_item_count()
};

// One full-memory dataset.
struct DatasetPlan {
    // The placement's node its memory and its fill threads are bound to (when
    // the placement has a binder); none: nothing bound.
    std::optional<std::size_t> node;
    std::vector<ItemRange> fills;  // one per fill thread
    bool operator==(const DatasetPlan&) const = default;
};

struct BuildPlan {
    // What the first allocation asks with: the library's flags, plus
    // RANDOMX_FLAG_FULL_MEM and RANDOMX_FLAG_LARGE_PAGES as asked.
    randomx_flags flags;
    std::vector<DatasetPlan> datasets;  // empty in light mode; one, or one per node
    std::size_t dataset_bytes;          // each dataset's memory: what is bound and advised
    bool operator==(const BuildPlan&) const = default;
};

// Light mode: the cache alone. Full-memory mode with more than one node in
// `nodes`: one dataset per node, filled by the node's processors; otherwise
// one dataset, unbound, filled by every available processor.
BuildPlan plan_build(bool full_mem, bool large_pages, std::span<const NumaNode> nodes, const BuildMachine& machine);

// The cache and then each dataset ask with the flags the allocation before
// ended with. One that fails with huge pages asks again without them, and so
// does every allocation after it. The flags of that second try; nothing when
// `flags` asked for no huge pages (the failure is final).
std::optional<randomx_flags> fallback_flags(randomx_flags flags);

// Whether the datasets, in ordinary memory, are advised into transparent huge
// pages: the plan asked for huge pages and the build ended with `built` flags
// without them.
bool advise_datasets(const BuildPlan& plan, randomx_flags built);

}  // namespace quenmar
