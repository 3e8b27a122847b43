#pragma once
// The shared record of one pool connection: the line writer, the job board and
// the hash counters. Shared by the connection, its workers and its reporter
// through std::shared_ptr.

#include <atomic>
#include <chrono>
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
#include "unique_fd.hpp"

namespace quenmar {

// Counters of one connection; they only grow. Every update is an atomic
// addition and every read an atomic load; they are read one after the other,
// not as a snapshot.
struct HashStats {
    std::atomic<std::uint64_t> hashes_done{0};      // workers: by 32, and the remainder at exit
    std::atomic<std::uint64_t> shares_sent{0};      // workers: before each share is sent
    std::atomic<std::uint64_t> shares_accepted{0};  // pool connection: per "accepted" ack
};

// How long one line may take to go out, in all: a pool that reads a few bytes
// at a time, or none, cannot hold the send lock longer.
inline constexpr std::chrono::milliseconds line_send_limit{20'000};

class PoolLink {
public:
    // The connected socket's descriptor, used for writing only; the socket
    // closes when the last holder of the link lets it go.
    explicit PoolLink(UniqueFd write_socket, std::chrono::milliseconds line_limit = line_send_limit);
    // The connection's stream (plain or TLS), which its reader shares.
    explicit PoolLink(std::shared_ptr<PoolStream> stream, std::chrono::milliseconds line_limit = line_send_limit);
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

    JobBoard board;
    HashStats stats;
    Liveness liveness;  // the heartbeats of the connection's workers and reporter

private:
    mutable std::mutex send_lock_;
    std::shared_ptr<PoolStream> stream_;        // sends guarded by send_lock_
    std::optional<std::string> send_failure_;  // guarded by send_lock_
    std::atomic<bool> failed_{false};          // send_failure_ is set
    std::chrono::milliseconds line_limit_;
};

// Writes all of `data` to `socket` without raising SIGPIPE, going on after
// interruptions and partial writes, waiting for room in the socket as long as
// `limit` has not passed since the call began.
Status write_all(int socket, std::string_view data, std::chrono::milliseconds limit);

}  // namespace quenmar
