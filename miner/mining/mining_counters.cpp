/*
 * Adds up per-worker hash totals and share counters, and derives one connection's figures by
 * subtracting a snapshot taken at its start.
 */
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

// The counters are read one after another while threads may still add to them, so the snapshot
// need not match a single instant.
MiningCounts MiningCounters::counts() const {
    MiningCounts out;
    out.hashes = hashes();
    out.sent = shares_sent();
    out.accepted = shares_accepted();
    out.rejected = shares_rejected();
    out.unanswered = shares_unanswered();
    return out;
}

void MiningCounters::count_answer(bool accepted) {
    (accepted ? shares_accepted_ : shares_rejected_).fetch_add(1, std::memory_order_relaxed);
}

// With 10 sent, 6 accepted and 1 rejected since at_start, it adds and returns 3. A second call
// with the same snapshot would add them again.
std::uint64_t MiningCounters::count_unanswered_since(const MiningCounts& at_start) {
    const MiningCounts since = counts_since(at_start, counts());
    const std::uint64_t answered = since.accepted + since.rejected;
    // Also keeps the unsigned subtraction below from wrapping when answers outnumber shares.
    if (since.sent <= answered) return 0;
    const std::uint64_t unanswered = since.sent - answered;
    shares_unanswered_.fetch_add(unanswered, std::memory_order_relaxed);
    return unanswered;
}

// Fields are unsigned, so earlier must really be the older snapshot.
MiningCounts counts_since(const MiningCounts& earlier, const MiningCounts& later) {
    return MiningCounts{later.hashes - earlier.hashes, later.sent - earlier.sent, later.accepted - earlier.accepted,
                        later.rejected - earlier.rejected, later.unanswered - earlier.unanswered};
}

}  // namespace quenmar
