#include "randomx_plan.hpp"

namespace quenmar {

namespace {

bool has_large_pages(randomx_flags flags) { return (flags & RANDOMX_FLAG_LARGE_PAGES) != 0; }

}  // namespace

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

BuildPlan plan_build(bool full_mem, bool large_pages, std::span<const NumaNode> nodes, const BuildMachine& machine) {
    BuildPlan plan{machine.library_flags, {}, static_cast<std::size_t>(machine.dataset_items) * RANDOMX_DATASET_ITEM_SIZE};
    if (full_mem) plan.flags |= RANDOMX_FLAG_FULL_MEM;
    if (large_pages) plan.flags |= RANDOMX_FLAG_LARGE_PAGES;
    if (!full_mem) return plan;
    if (nodes.size() <= 1) {
        plan.datasets.push_back({std::nullopt, dataset_split(machine.dataset_items, machine.processors)});
        return plan;
    }
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        plan.datasets.push_back({k, dataset_split(machine.dataset_items, nodes[k].processors.size())});
    }
    return plan;
}

std::optional<randomx_flags> fallback_flags(randomx_flags flags) {
    if (!has_large_pages(flags)) return std::nullopt;
    return static_cast<randomx_flags>(static_cast<unsigned>(flags) & ~static_cast<unsigned>(RANDOMX_FLAG_LARGE_PAGES));
}

bool advise_datasets(const BuildPlan& plan, randomx_flags built) {
    return has_large_pages(plan.flags) && !has_large_pages(built);
}

}  // namespace quenmar
