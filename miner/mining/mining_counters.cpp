#include "mining_counters.hpp"

namespace quenmar {

MiningCounters::MiningCounters(std::size_t workers)
    : count_(workers), workers_(std::make_unique<WorkerHashes[]>(workers)) {}

std::uint64_t MiningCounters::hashes() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count_; ++i) total += workers_[i].total.load(std::memory_order_relaxed);
    return total;
}

std::vector<std::uint64_t> MiningCounters::hashes_per_worker() const {
    std::vector<std::uint64_t> out(count_);
    for (std::size_t i = 0; i < count_; ++i) out[i] = workers_[i].total.load(std::memory_order_relaxed);
    return out;
}

MiningCounts MiningCounters::counts() const {
    MiningCounts out;
    out.hashes = hashes();
    out.sent = shares_sent.load(std::memory_order_relaxed);
    out.accepted = shares_accepted.load(std::memory_order_relaxed);
    out.rejected = shares_rejected.load(std::memory_order_relaxed);
    out.unanswered = shares_unanswered.load(std::memory_order_relaxed);
    return out;
}

MiningCounts counts_since(const MiningCounts& earlier, const MiningCounts& later) {
    return MiningCounts{later.hashes - earlier.hashes, later.sent - earlier.sent, later.accepted - earlier.accepted,
                        later.rejected - earlier.rejected, later.unanswered - earlier.unanswered};
}

}  // namespace quenmar
