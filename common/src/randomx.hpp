#pragma once
// The RandomX state of one seed: flags, the initialised cache (light mode) or
// the filled dataset (full-memory mode).

#include <randomx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib.hpp"
#include "randomx_plan.hpp"
#include "result.hpp"
#include "topology.hpp"

namespace quenmar {

// The two allocations of a build that can fail. Tests replace them to simulate
// failures the real library cannot be made to produce.
struct RandomxAllocator {
    randomx_cache* (*alloc_cache)(randomx_flags) = randomx_alloc_cache;
    randomx_dataset* (*alloc_dataset)(randomx_flags) = randomx_alloc_dataset;
};

// What backs an allocation: reserved huge pages, ordinary pages advised into
// transparent huge pages, or ordinary pages.
enum class MemoryKind { hugetlb, thp, ordinary };

// An allocation that asked for huge pages and went on without them.
enum class PagesFallback { cache, dataset };
// The notice that tells the user of it: "[ripiego] ...".
const char* fallback_notice(PagesFallback fallback);

class RandomxContext;
class NodeBinder;

// Where full-memory datasets go. With more than one node: one dataset per
// node, its memory bound to the node and filled by threads bound to the
// node's processors. Otherwise one dataset, nothing bound.
struct DatasetPlacement {
    std::vector<NumaNode> nodes;
    std::shared_ptr<const NodeBinder> binder;  // null: nothing is bound
};

// What a build did: the huge-page fallbacks, in the order they happened
// (also when the build then failed), and the context or the error text.
struct ContextBuild {
    std::vector<PagesFallback> fallbacks;
    Result<std::shared_ptr<const RandomxContext>> context;
    std::optional<std::string> binding_refused = {};  // the first binding the system refused; the build went on unbound
};

// Owning handles: the library's release runs when they go.
struct CacheRelease {
    void operator()(randomx_cache* cache) const { randomx_release_cache(cache); }
};
struct DatasetRelease {
    void operator()(randomx_dataset* dataset) const { randomx_release_dataset(dataset); }
};
using CacheHandle = std::unique_ptr<randomx_cache, CacheRelease>;
using DatasetHandle = std::unique_ptr<randomx_dataset, DatasetRelease>;

// What to build. `seed` views the caller's bytes (any length, 0 included) for
// the call only.
struct BuildRequest {
    std::span<const std::uint8_t> seed;
    bool full_mem = false;
    bool large_pages = false;
    DatasetPlacement placement = {};
    // When set, runs first on each thread started to fill a dataset (not on
    // the calling thread when it fills a part itself).
    std::function<void()> fill_thread_start = {};
    RandomxAllocator allocator = {};
};

// A built context never changes: any number of threads may read it and create
// VMs from it at once, without a lock. It is shared through
// std::shared_ptr<const RandomxContext> and never copied. A VM made from it
// must be destroyed before the last reference to this very context goes:
// RandomxVm (randomx_vm.hpp) holds the two together in that order.
class RandomxContext {
public:
    // Builds the context of the request's seed on the calling thread, as
    // plan_build (randomx_plan.hpp) decides; in full-memory mode the dataset
    // is filled on every available processor and the cache is released once
    // it is filled. Flags are randomx_get_flags(), plus RANDOMX_FLAG_FULL_MEM
    // for `full_mem`, plus RANDOMX_FLAG_LARGE_PAGES when `large_pages` and
    // every allocation got huge pages. An allocation that cannot get huge
    // pages is made again without them and reported in `fallbacks`; once the
    // cache fell back the dataset does not ask for them. A dataset in ordinary
    // memory after huge pages were asked for is advised into transparent huge
    // pages. Prints nothing. Errors (in `context`):
    //   "randomx_alloc_cache ha restituito NULL (RAM insufficiente?)"
    //   "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)"
    // With a placement of more than one node (full-memory mode): one dataset
    // per node, as DatasetPlacement says, all filled at once from the one cache.
    static ContextBuild build(const BuildRequest& request);

    // Light mode: a cache already initialised with `seed`.
    RandomxContext(Bytes seed, CacheHandle cache, randomx_flags flags);
    // Full-memory mode: datasets already filled from `seed`, one per node of
    // the placement in its order, or one.
    RandomxContext(Bytes seed, std::vector<DatasetHandle> datasets, randomx_flags flags, bool dataset_advised);
    RandomxContext(const RandomxContext&) = delete;
    RandomxContext& operator=(const RandomxContext&) = delete;

    const Bytes& seed() const { return seed_; }
    randomx_cache* cache() const { return cache_.get(); }  // null in full-memory mode
    randomx_dataset* dataset() const { return datasets_.empty() ? nullptr : datasets_[0].get(); }  // null in light mode
    // The dataset of node `node` of the placement (the one dataset when there
    // is one); null in light mode.
    randomx_dataset* dataset_for(std::size_t node) const {
        return datasets_.empty() ? nullptr : datasets_[node < datasets_.size() ? node : 0].get();
    }
    std::size_t dataset_count() const { return datasets_.size(); }
    randomx_flags flags() const { return flags_; }
    bool full_mem() const { return full_mem_; }
    // What backs the cache and the dataset; nothing for the one it does not hold.
    std::optional<MemoryKind> cache_memory() const;
    std::optional<MemoryKind> dataset_memory() const;

private:
    // Released in reverse: the datasets, then the cache, then the seed.
    Bytes seed_;
    CacheHandle cache_;
    std::vector<DatasetHandle> datasets_;  // empty in light mode
    randomx_flags flags_;
    bool full_mem_;
    bool dataset_advised_;  // ordinary pages advised into transparent huge pages
};

}  // namespace quenmar
