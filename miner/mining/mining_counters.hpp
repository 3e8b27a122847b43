#pragma once
// What the miner has counted since it started: hashes per worker and shares.
// One owner, the pool-mode run's Session; the workers and the connection add
// to it, and every view (the status line, the pool's stat message, /status,
// /metrics) reads it. Nothing here is reset by a reconnect.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenmar {

// One worker's count of hashes, on a cache line of its own: the worker stores
// its running total after every hash, so a report is exact to the hash, and
// no other thread writes the line.
struct alignas(64) WorkerHashes {
    std::atomic<std::uint64_t> total{0};
};

// The counts at one moment, read one after the other (not as one snapshot).
struct MiningCounts {
    std::uint64_t hashes = 0;
    std::uint64_t sent = 0;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t unanswered = 0;
};

// Any thread. The counts only grow; every update is an atomic addition (or,
// for a worker's own hash count, a store by that worker alone) and every read
// an atomic load.
class MiningCounters {
public:
    explicit MiningCounters(std::size_t workers);
    MiningCounters(const MiningCounters&) = delete;
    MiningCounters& operator=(const MiningCounters&) = delete;

    // Worker `index`'s running total, written by that worker only (one worker
    // of an index runs at a time); index < workers().
    std::atomic<std::uint64_t>& worker_hashes(std::size_t index) { return workers_[index].total; }
    std::size_t workers() const { return count_; }
    std::uint64_t hashes() const;
    std::vector<std::uint64_t> hashes_per_worker() const;
    MiningCounts counts() const;

    // A share found, counted before it is sent. The workers.
    void count_sent() { shares_sent_.fetch_add(1, std::memory_order_relaxed); }
    // The pool's answer to a share: accepted, or rejected. The connection.
    void count_answer(bool accepted);
    // At a connection's end: its shares that got no answer, the shares sent
    // since `at_start` (the counts when it began) less the answers since then,
    // none when the answers are as many or more; counted as unanswered, and
    // returned. The connection, after its workers have stopped.
    std::uint64_t count_unanswered_since(const MiningCounts& at_start);

    std::uint64_t shares_sent() const { return shares_sent_.load(std::memory_order_relaxed); }
    std::uint64_t shares_accepted() const { return shares_accepted_.load(std::memory_order_relaxed); }
    std::uint64_t shares_rejected() const { return shares_rejected_.load(std::memory_order_relaxed); }
    std::uint64_t shares_unanswered() const { return shares_unanswered_.load(std::memory_order_relaxed); }

private:
    std::size_t count_;
    std::unique_ptr<WorkerHashes[]> workers_;
    std::atomic<std::uint64_t> shares_sent_{0};
    std::atomic<std::uint64_t> shares_accepted_{0};
    std::atomic<std::uint64_t> shares_rejected_{0};
    std::atomic<std::uint64_t> shares_unanswered_{0};
};

// `later` less `earlier`, count by count: what happened between the two.
MiningCounts counts_since(const MiningCounts& earlier, const MiningCounts& later);

}  // namespace quenmar
