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

    std::atomic<std::uint64_t> shares_sent{0};        // workers: before each share is sent
    std::atomic<std::uint64_t> shares_accepted{0};    // the connection: per "accepted" ack
    std::atomic<std::uint64_t> shares_rejected{0};    // the connection: per other ack
    std::atomic<std::uint64_t> shares_unanswered{0};  // the connection, at its end: sent, never answered

private:
    std::size_t count_;
    std::unique_ptr<WorkerHashes[]> workers_;
};

// `later` less `earlier`, count by count: what happened between the two.
MiningCounts counts_since(const MiningCounts& earlier, const MiningCounts& later);

}  // namespace quenmar
