#pragma once
// The shared record of one pool connection: the line writer, the job board and
// the hash counters. Shared by the connection, its workers and its reporter
// through std::shared_ptr.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "job_board.hpp"
#include "liveness.hpp"
#include "pool_stream.hpp"
#include "protocol.hpp"
#include "result.hpp"
#include "time_limits.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// One worker's count of hashes, on a cache line of its own: the worker stores
// its running total after every hash, so a report is exact to the hash, and
// no other thread writes the line.
struct alignas(64) WorkerHashes {
    std::atomic<std::uint64_t> total{0};
};

// Counters of one connection; they only grow. Every update is an atomic
// addition (or, for a worker's own hash count, a store by that worker alone)
// and every read an atomic load; they are read one after the other, not as a
// snapshot.
class HashStats {
public:
    explicit HashStats(std::size_t workers);

    // Worker `index`'s count, written by that worker only; index < workers.
    std::atomic<std::uint64_t>& worker_hashes(std::size_t index) { return workers_[index].total; }
    // Hashes done on this connection, all workers together.
    std::uint64_t hashes_done() const;
    std::size_t workers() const { return count_; }

    std::atomic<std::uint64_t> shares_sent{0};      // workers: before each share is sent
    std::atomic<std::uint64_t> shares_accepted{0};  // pool connection: per "accepted" ack
    std::atomic<std::uint64_t> shares_rejected{0};  // pool connection: per other ack

private:
    std::size_t count_;
    std::unique_ptr<WorkerHashes[]> workers_;
};

class PoolLink {
public:
    // The connected socket's descriptor, used for writing only; the socket
    // closes when the last holder of the link lets it go. `workers`: how many
    // workers count their hashes in `stats`.
    explicit PoolLink(UniqueFd write_socket, std::size_t workers = 1,
                      std::chrono::milliseconds line_limit = line_send_limit);
    // The connection's stream (plain or TLS), which its reader shares.
    explicit PoolLink(std::shared_ptr<PoolStream> stream, std::size_t workers = 1,
                      std::chrono::milliseconds line_limit = line_send_limit);
    PoolLink(const PoolLink&) = delete;
    PoolLink& operator=(const PoolLink&) = delete;

    // Writes `value` as one compact JSON line. The text is built before the
    // send lock is taken; the lock covers the whole line, so lines from
    // different threads never mix. Any thread. Errors: "failed to write whole
    // buffer", a TLS reason, or a system error text ("Resource temporarily unavailable (os
    // error 11)" for a line still unsent when its limit has passed).
    // The first failure breaks the link: the socket is shut down both ways (so
    // the connection's reader sees the end at once) and every later call fails
    // at once with the same text, writing nothing, so that no line ever
    // follows a part of one.
    Status send_line(const Json& value);
    // The text of the failure that broke the link, or nothing. Any thread.
    std::optional<std::string> send_failure() const;
    // Ends the sending side for good (the pool sees the end of the stream)
    // while the reading side stays open; later sends fail at once with
    // "Broken pipe (os error 32)", writing nothing. Not a failure of the link.
    // Any thread.
    void finish_sending();

    JobBoard board;
    HashStats stats;
    Liveness liveness;  // the heartbeats of the connection's workers and reporter

private:
    mutable std::mutex send_lock_;
    std::shared_ptr<PoolStream> stream_;        // sends guarded by send_lock_
    std::optional<std::string> send_failure_;  // guarded by send_lock_
    bool finished_ = false;                    // guarded by send_lock_: finish_sending() was called
    std::atomic<bool> failed_{false};          // send_failure_ is set
    std::chrono::milliseconds line_limit_;
};

// Writes all of `data` to `socket` without raising SIGPIPE, going on after
// interruptions and partial writes, waiting for room in the socket as long as
// `limit` has not passed since the call began.
Status write_all(int socket, std::string_view data, std::chrono::milliseconds limit);

}  // namespace quenmar
