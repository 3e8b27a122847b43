#pragma once
// The RandomX state of one seed: flags, the initialised cache (light mode) or
// the filled dataset (full-memory mode).

#include <randomx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "result.hpp"

// The two allocations of a build that can fail. Tests replace them to simulate
// failures the real library cannot be made to produce.
struct RandomxAllocator {
    randomx_cache* (*alloc_cache)(randomx_flags) = randomx_alloc_cache;
    randomx_dataset* (*alloc_dataset)(randomx_flags) = randomx_alloc_dataset;
};

// A built context never changes: any number of threads may read it and create
// VMs from it at once, without a lock. It is shared through
// std::shared_ptr<const RandomxContext> and never copied. A VM made from it
// must be destroyed before the last reference to this very context goes.
class RandomxContext {
public:
    // Builds the context of `seed` (any length, 0 included) on the calling
    // thread; in full-memory mode the dataset is filled on every available
    // processor and the cache is released once it is filled. Flags are
    // randomx_get_flags(), plus RANDOMX_FLAG_FULL_MEM for `full_mem`, plus
    // RANDOMX_FLAG_LARGE_PAGES when `large_pages` and every allocation got
    // huge pages. When huge pages were asked for but the dataset ends up in
    // ordinary memory, it is advised to use transparent huge pages instead.
    // Writes only the fallback notices "[ripiego] ..." to standard error. Errors:
    //   "randomx_alloc_cache ha restituito NULL (RAM insufficiente?)"
    //   "randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)"
    static Result<std::shared_ptr<const RandomxContext>> build(std::span<const std::uint8_t> seed,
                                                               bool full_mem, bool large_pages,
                                                               const RandomxAllocator& allocator = {});

    // Takes ownership of a cache already initialised with `seed` (light mode)
    // or a dataset already filled from it (full-memory mode).
    RandomxContext(Bytes seed, randomx_cache* cache, randomx_dataset* dataset, randomx_flags flags,
                   bool full_mem);
    RandomxContext(const RandomxContext&) = delete;
    RandomxContext& operator=(const RandomxContext&) = delete;
    // Releases the dataset, then the cache, then the seed.
    ~RandomxContext();

    const Bytes& seed() const { return seed_; }
    randomx_cache* cache() const { return cache_; }        // null in full-memory mode
    randomx_dataset* dataset() const { return dataset_; }  // null in light mode
    randomx_flags flags() const { return flags_; }
    bool full_mem() const { return full_mem_; }

private:
    Bytes seed_;
    randomx_cache* cache_;
    randomx_dataset* dataset_;
    randomx_flags flags_;
    bool full_mem_;
};

// One thread's share of the dataset items.
struct ItemRange {
    unsigned long start;
    unsigned long count;
    bool operator==(const ItemRange&) const = default;
};

// `items` cut into `threads` contiguous ranges (threads taken as 1 when 0):
// each gets items / threads, the last also the remainder.
std::vector<ItemRange> dataset_split(unsigned long items, std::uint64_t threads);

// Starts a thread running `body`, or nothing when the system refuses.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> start_thread(std::function<void()> body);

// Runs `work` once per range, each on a thread of its own; a range whose thread
// cannot be started runs on the calling thread. Returns after every range is done.
void run_ranges(const std::vector<ItemRange>& ranges, const std::function<void(ItemRange)>& work,
                const ThreadStarter& starter = start_thread);
