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

bool has_large_pages(randomx_flags flags) { return (flags & RANDOMX_FLAG_LARGE_PAGES) != 0; }

// Light mode fills nothing: the processors and the items are read only for a dataset.
BuildMachine read_machine(bool full_mem) {
    if (!full_mem) return {randomx_get_flags(), 1, 0};
    return {randomx_get_flags(), available_processors().value_or(1), randomx_dataset_item_count()};
}

// One allocation with `flags`, and its second try as fallback_flags says: then
// `flags` is what the second try asked with, and the fallback is reported.
template <typename Handle, typename Allocate>
Handle allocate(Allocate allocate_with, randomx_flags& flags, PagesFallback fallback,
                std::vector<PagesFallback>& fallbacks) {
    Handle made(allocate_with(flags));
    if (made) return made;
    const std::optional<randomx_flags> retry = fallback_flags(flags);
    if (!retry) return made;
    fallbacks.push_back(fallback);
    flags = *retry;
    made.reset(allocate_with(flags));
    return made;
}

// Asks the kernel to back the dataset with transparent huge pages: when the
// reserved pool cannot hold it, they recover most of the speed. Must come
// before the dataset is first written. A kernel with them switched off
// refuses the advice, which changes nothing. True when the advice was taken.
bool advise_transparent_huge_pages(randomx_dataset* dataset, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(4096);
    const auto begin = reinterpret_cast<std::uintptr_t>(randomx_get_dataset_memory(dataset));
    const std::uintptr_t end = begin + static_cast<std::uintptr_t>(bytes);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    return first < end && ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) == 0;
}

// Fills every dataset from `cache` as the plan splits it, on threads of their
// own. A dataset planned on a node has its memory bound before the first
// write, and its fill threads bound to the node's processors; what cannot be
// bound is filled unbound. The first binding the system refused, if any.
std::optional<std::string> fill_datasets(const BuildPlan& plan, const std::vector<DatasetHandle>& datasets,
                                         randomx_cache* cache, const DatasetPlacement& placement,
                                         const std::function<void()>& fill_thread_start) {
    const NodeBinder* binder = placement.binder.get();
    std::optional<std::string> refused;
    for (std::size_t k = 0; k < datasets.size() && binder != nullptr; ++k) {
        if (!plan.datasets[k].node) continue;
        Status bound = binder->bind_memory(randomx_get_dataset_memory(datasets[k].get()), plan.dataset_bytes,
                                           placement.nodes[*plan.datasets[k].node]);
        if (!bound && !refused) refused = bound.error();
    }
    std::size_t tasks = 0;
    for (const DatasetPlan& planned : plan.datasets) tasks += planned.fills.size();
    std::vector<std::optional<std::string>> thread_refusals(tasks);  // one per fill thread
    std::vector<std::function<void()>> fills;
    std::size_t task = 0;
    for (std::size_t k = 0; k < datasets.size(); ++k) {
        const std::optional<std::size_t> node_index = plan.datasets[k].node;
        const NumaNode* node = node_index ? &placement.nodes[*node_index] : nullptr;
        const NodeBinder* thread_binder = node != nullptr ? binder : nullptr;
        randomx_dataset* dataset = datasets[k].get();
        for (const ItemRange range : plan.datasets[k].fills) {
            std::optional<std::string>* refusal = &thread_refusals[task++];
            fills.emplace_back([=] {
                if (thread_binder != nullptr) {
                    if (Status bound = thread_binder->bind_thread(*node); !bound) *refusal = bound.error();
                }
                randomx_init_dataset(dataset, cache, range.start, range.count);
            });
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
    return refused;
}

}  // namespace

RandomxContext::RandomxContext(Bytes seed, CacheHandle cache, randomx_flags flags)
    : seed_(std::move(seed)), cache_(std::move(cache)), flags_(flags), full_mem_(false), dataset_advised_(false) {}

RandomxContext::RandomxContext(Bytes seed, std::vector<DatasetHandle> datasets, randomx_flags flags,
                               bool dataset_advised)
    : seed_(std::move(seed)),
      datasets_(std::move(datasets)),
      flags_(flags),
      full_mem_(true),
      dataset_advised_(dataset_advised) {}

std::optional<MemoryKind> RandomxContext::cache_memory() const {
    if (!cache_) return std::nullopt;
    return has_large_pages(flags_) ? MemoryKind::hugetlb : MemoryKind::ordinary;
}

std::optional<MemoryKind> RandomxContext::dataset_memory() const {
    if (datasets_.empty()) return std::nullopt;
    if (has_large_pages(flags_)) return MemoryKind::hugetlb;
    return dataset_advised_ ? MemoryKind::thp : MemoryKind::ordinary;
}

ContextBuild RandomxContext::build(const BuildRequest& request) {
    const BuildPlan plan =
        plan_build(request.full_mem, request.large_pages, request.placement.nodes, read_machine(request.full_mem));
    randomx_flags flags = plan.flags;
    std::vector<PagesFallback> fallbacks;

    CacheHandle cache = allocate<CacheHandle>(request.allocator.alloc_cache, flags, PagesFallback::cache, fallbacks);
    if (!cache) return {std::move(fallbacks), Error{texts::cache_alloc_failed}};
    // The library wants a valid pointer even for an empty key.
    static const std::uint8_t empty_key = 0;
    randomx_init_cache(cache.get(), request.seed.empty() ? &empty_key : request.seed.data(), request.seed.size());
    Bytes seed(request.seed.begin(), request.seed.end());
    if (plan.datasets.empty()) {
        return {std::move(fallbacks), std::make_shared<const RandomxContext>(std::move(seed), std::move(cache), flags)};
    }

    std::vector<DatasetHandle> datasets;
    for (std::size_t k = 0; k < plan.datasets.size(); ++k) {
        DatasetHandle dataset =
            allocate<DatasetHandle>(request.allocator.alloc_dataset, flags, PagesFallback::dataset, fallbacks);
        if (!dataset) return {std::move(fallbacks), Error{texts::dataset_alloc_failed}};
        datasets.push_back(std::move(dataset));
    }
    bool advised = false;
    if (advise_datasets(plan, flags)) {
        for (const DatasetHandle& dataset : datasets) {
            advised = advise_transparent_huge_pages(dataset.get(), plan.dataset_bytes) || advised;
        }
    }
    std::optional<std::string> refused =
        fill_datasets(plan, datasets, cache.get(), request.placement, request.fill_thread_start);
    // The cache is only needed to fill the datasets; giving it back saves 256 MiB.
    cache.reset();
    ContextBuild done{std::move(fallbacks), std::make_shared<const RandomxContext>(std::move(seed), std::move(datasets),
                                                                                   flags, advised)};
    done.binding_refused = std::move(refused);
    return done;
}

const char* fallback_notice(PagesFallback fallback) {
    return fallback == PagesFallback::cache ? texts::cache_fallback_notice : texts::dataset_fallback_notice;
}

}  // namespace quenmar
