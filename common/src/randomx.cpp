#include "randomx.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "node_binding.hpp"
#include "processors.hpp"
#include "texts.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

constexpr auto large_pages_flag = RANDOMX_FLAG_LARGE_PAGES;

randomx_flags without_large_pages(randomx_flags flags) {
    return static_cast<randomx_flags>(static_cast<unsigned>(flags) & ~static_cast<unsigned>(large_pages_flag));
}

bool has_large_pages(randomx_flags flags) { return (flags & large_pages_flag) != 0; }

// Asks the kernel to back the dataset with transparent huge pages: when the
// reserved pool cannot hold it, they recover most of the speed. Must come
// before the dataset is first written. A kernel with them switched off
// refuses the advice, which changes nothing. True when the advice was taken.
bool advise_transparent_huge_pages(randomx_dataset* dataset, unsigned long items) {
    const auto page = static_cast<std::uintptr_t>(4096);
    const auto begin = reinterpret_cast<std::uintptr_t>(randomx_get_dataset_memory(dataset));
    const std::uintptr_t end = begin + static_cast<std::uintptr_t>(items) * RANDOMX_DATASET_ITEM_SIZE;
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    return first < end && ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) == 0;
}

}  // namespace

RandomxContext::RandomxContext(Bytes seed, randomx_cache* cache, randomx_dataset* dataset,
                               randomx_flags flags, bool full_mem, bool dataset_advised)
    : seed_(std::move(seed)),
      cache_(cache),
      flags_(flags),
      full_mem_(full_mem),
      dataset_advised_(dataset_advised) {
    if (dataset != nullptr) datasets_.push_back(dataset);
}

RandomxContext::RandomxContext(Bytes seed, std::vector<randomx_dataset*> datasets, randomx_flags flags,
                               bool dataset_advised)
    : seed_(std::move(seed)),
      cache_(nullptr),
      datasets_(std::move(datasets)),
      flags_(flags),
      full_mem_(true),
      dataset_advised_(dataset_advised) {}

std::optional<MemoryKind> RandomxContext::cache_memory() const {
    if (cache_ == nullptr) return std::nullopt;
    return has_large_pages(flags_) ? MemoryKind::hugetlb : MemoryKind::ordinary;
}

std::optional<MemoryKind> RandomxContext::dataset_memory() const {
    if (datasets_.empty()) return std::nullopt;
    if (has_large_pages(flags_)) return MemoryKind::hugetlb;
    return dataset_advised_ ? MemoryKind::thp : MemoryKind::ordinary;
}

RandomxContext::~RandomxContext() {
    for (randomx_dataset* dataset : datasets_) randomx_release_dataset(dataset);
    if (cache_ != nullptr) randomx_release_cache(cache_);
}

ContextBuild RandomxContext::build(std::span<const std::uint8_t> seed, bool full_mem, bool large_pages,
                                   const RandomxAllocator& allocator, const DatasetPlacement& placement,
                                   const std::function<void()>& fill_thread_start) {
    randomx_flags base = randomx_get_flags();
    if (full_mem) base |= RANDOMX_FLAG_FULL_MEM;
    randomx_flags flags = base;
    if (large_pages) flags |= RANDOMX_FLAG_LARGE_PAGES;
    std::vector<PagesFallback> fallbacks;

    randomx_cache* cache = allocator.alloc_cache(flags);
    if (cache == nullptr && has_large_pages(flags)) {
        fallbacks.push_back(PagesFallback::cache);
        flags = without_large_pages(base);
        cache = allocator.alloc_cache(flags);
    }
    if (cache == nullptr) return {std::move(fallbacks), Error{texts::cache_alloc_failed}};

    // The library wants a valid pointer even for an empty key.
    static const std::uint8_t empty_key = 0;
    randomx_init_cache(cache, seed.empty() ? &empty_key : seed.data(), seed.size());
    Bytes seed_copy(seed.begin(), seed.end());

    if (!full_mem) {
        return {std::move(fallbacks),
                std::make_shared<const RandomxContext>(std::move(seed_copy), cache, nullptr, flags, false)};
    }

    // One dataset, or one per node of the placement.
    const bool per_node = placement.nodes.size() > 1;
    const std::size_t count = per_node ? placement.nodes.size() : 1;
    std::vector<randomx_dataset*> datasets;
    for (std::size_t k = 0; k < count; ++k) {
        randomx_dataset* dataset = allocator.alloc_dataset(flags);
        if (dataset == nullptr && has_large_pages(flags)) {
            fallbacks.push_back(PagesFallback::dataset);
            flags = without_large_pages(flags);
            dataset = allocator.alloc_dataset(flags);
        }
        if (dataset == nullptr) {
            for (randomx_dataset* made : datasets) randomx_release_dataset(made);
            randomx_release_cache(cache);
            return {std::move(fallbacks), Error{texts::dataset_alloc_failed}};
        }
        datasets.push_back(dataset);
    }

    const unsigned long items = randomx_dataset_item_count();
    bool advised = false;
    for (randomx_dataset* dataset : datasets) {
        if (large_pages && !has_large_pages(flags)) advised = advise_transparent_huge_pages(dataset, items) || advised;
    }
    std::optional<std::string> refused;
    std::vector<std::function<void()>> fills;
    std::vector<std::optional<std::string>> thread_refusals;  // one per fill of a node's dataset
    if (!per_node) {
        randomx_dataset* dataset = datasets[0];
        for (const ItemRange range : dataset_split(items, available_processors().value_or(1))) {
            fills.emplace_back([dataset, cache, range] { randomx_init_dataset(dataset, cache, range.start, range.count); });
        }
    } else {
        // Bound before the first write, so every page lands on its node.
        for (std::size_t k = 0; k < count && placement.binder; ++k) {
            Status bound = placement.binder->bind_memory(randomx_get_dataset_memory(datasets[k]),
                                                         static_cast<std::size_t>(items) * RANDOMX_DATASET_ITEM_SIZE,
                                                         placement.nodes[k]);
            if (!bound && !refused) refused = bound.error();
        }
        // Filled by the node's own processors; a thread that cannot be bound fills unbound.
        std::size_t tasks = 0;
        for (const NumaNode& node : placement.nodes) tasks += dataset_split(items, node.processors.size()).size();
        thread_refusals.resize(tasks);
        std::size_t task = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const NumaNode* node = &placement.nodes[k];
            const NodeBinder* binder = placement.binder.get();
            randomx_dataset* dataset = datasets[k];
            for (const ItemRange range : dataset_split(items, node->processors.size())) {
                std::optional<std::string>* refusal = &thread_refusals[task++];
                fills.emplace_back([=] {
                    if (binder != nullptr) {
                        if (Status bound = binder->bind_thread(*node); !bound) *refusal = bound.error();
                    }
                    randomx_init_dataset(dataset, cache, range.start, range.count);
                });
            }
        }
    }
    const ThreadStarter starter = [&fill_thread_start](std::function<void()> body) {
        if (!fill_thread_start) return start_thread(std::move(body));
        return start_thread([&fill_thread_start, body = std::move(body)] {
            fill_thread_start();
            body();
        });
    };
    run_on_threads(fills, starter, "init");
    for (auto& refusal : thread_refusals) {
        if (refusal && !refused) refused = std::move(refusal);
    }
    // The cache is only needed to fill the datasets; giving it back saves 256 MiB.
    randomx_release_cache(cache);
    ContextBuild done{std::move(fallbacks),
                      std::make_shared<const RandomxContext>(std::move(seed_copy), std::move(datasets), flags, advised)};
    done.binding_refused = std::move(refused);
    return done;
}

const char* fallback_notice(PagesFallback fallback) {
    return fallback == PagesFallback::cache ? texts::cache_fallback_notice : texts::dataset_fallback_notice;
}

std::vector<ItemRange> dataset_split(unsigned long items, std::uint64_t threads) {
    if (threads == 0) threads = 1;
    const unsigned long each = static_cast<unsigned long>(items / threads);
    std::vector<ItemRange> ranges;
    ranges.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i) {
        const unsigned long start = static_cast<unsigned long>(i * each);
        const unsigned long count = i + 1 == threads ? items - start : each;
        ranges.push_back({start, count});
    }
    return ranges;
}

}  // namespace quenmar
