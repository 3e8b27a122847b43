#pragma once
// The shared record of one pool connection: the line writer, the job board and
// the session's counters with their values when the connection began. Shared
// by the connection, its workers and its reporter through std::shared_ptr.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "clock.hpp"
#include "job_board.hpp"
#include "mining_counters.hpp"
#include "pool_stream.hpp"
#include "protocol.hpp"
#include "result.hpp"
#include "time_limits.hpp"
#include "unique_fd.hpp"

namespace quenmar {


class PoolLink {
public:
    // The connected socket's descriptor; the socket closes when the last
    // holder of the link lets it go. `counters` must outlive the link.
    PoolLink(UniqueFd socket, MiningCounters& counters, std::chrono::milliseconds line_limit = line_send_limit);
    // The connection's stream (plain or TLS), which its reader shares.
    PoolLink(std::shared_ptr<PoolStream> stream, MiningCounters& counters,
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
    // A share submission, sent as send_line sends it; the link remembers when
    // (the monotonic clock, as the line goes out), so that the pool's answer
    // can be timed. Any thread.
    Status send_share(const Json& submission);
    // The time since the oldest share still waiting for an answer went out,
    // which the answer just read belongs to (the pool answers shares in the
    // order they came, and the protocol has no other way to tell); nothing
    // when no share waits. The connection's reader.
    std::optional<std::chrono::duration<double>> share_answered();
    // The text of the failure that broke the link, or nothing. Any thread.
    std::optional<std::string> send_failure() const;
    // Ends the sending side for good (the pool sees the end of the stream)
    // while the reading side stays open; later sends fail at once with
    // "Broken pipe (os error 32)", writing nothing. Not a failure of the link.
    // Any thread.
    void finish_sending();

    // The figures of this connection (the status line, the stat message):
    // counts since `at_start`.
    MiningCounts since_start() const { return counts_since(at_start, counters.counts()); }

    JobBoard board;
    MiningCounters& counters;     // the session's, for the whole run
    const MiningCounts at_start;  // the counters when the link was made

private:
    // At most this many shares wait for an answer; past it, the oldest is
    // taken as one the pool will never answer.
    static constexpr std::size_t waiting_shares_limit = 1024;
    Status send_locked(const std::string& line);

    mutable std::mutex send_lock_;
    std::shared_ptr<PoolStream> stream_;        // sends guarded by send_lock_
    std::optional<std::string> send_failure_;  // guarded by send_lock_
    bool finished_ = false;                    // guarded by send_lock_: finish_sending() was called
    std::atomic<bool> failed_{false};          // send_failure_ is set
    std::chrono::milliseconds line_limit_;
    // Taken inside send_lock_ when both are, never the other way round; the
    // reader takes this one alone, so a send that blocks never holds it up.
    std::mutex waiting_lock_;
    std::deque<MonotonicClock::time_point> waiting_;  // guarded by waiting_lock_: shares sent, oldest first
};

}  // namespace quenmar
