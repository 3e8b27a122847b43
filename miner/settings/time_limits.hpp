#pragma once
// The miner's fixed time limits, beside the options that set the others: how
// long each wait and each silence may last, with the ones derived from another
// computed here, so that a change to one moves those that must outlast it.

#include <chrono>
#include <cstdint>

#include "clock.hpp"

namespace quenmar {

// ---- Sending to the pool

// How long one line may take to go out, in all: a pool that reads a few bytes
// at a time, or none, cannot hold the send lock longer.
inline constexpr std::chrono::milliseconds line_send_limit{20'000};

// How long a thread that sends lines may go without a sign of life, and how
// long a job it holds may stay held: a send stuck at its limit, with room for
// two more on a loaded machine. 60 s.
inline constexpr std::chrono::seconds sender_silence_limit =
    std::chrono::duration_cast<std::chrono::seconds>(3 * line_send_limit);

// ---- Reaching a pool

// The proxy's exchange and the TLS handshake of an attempt that has no
// deadline (--connect-timeout 0): each gets this long.
inline constexpr std::chrono::seconds handshake_default_limit{120};

// ---- A connection

// The statistics message and the status line: one every period.
inline constexpr std::chrono::milliseconds report_period{10'000};

// The connection's reader wakes at least this often while it waits for a line,
// and is stuck when silent for longer than reader_allowed_silence.
inline constexpr std::chrono::seconds reader_wake{5};
inline constexpr std::chrono::seconds reader_allowed_silence{20};

// How long the reader may be silent without being stuck while it builds a
// context (a dataset on a slow, busy machine).
inline constexpr std::chrono::minutes context_build_allowance{10};

// How long the pool may take to send what it still has (the acknowledgements of
// the last shares) once the miner has ended its sending side.
inline constexpr std::chrono::seconds drain_limit{2};

// The end of a connection: a worker may be in a send, bounded by
// line_send_limit, then comes the drain.
inline constexpr std::chrono::seconds ending_allowance =
    std::chrono::duration_cast<std::chrono::seconds>(line_send_limit) + std::chrono::seconds(15);

// A connect attempt: the lookup and connect, a proxy's handshake and TLS's,
// all within the attempt's time-out (0: the system's own, up to minutes).
inline std::chrono::seconds connect_allowance(std::uint64_t connect_timeout_secs) {
    if (connect_timeout_secs == 0) return std::chrono::minutes(10);
    return 3 * whole_seconds(connect_timeout_secs) + std::chrono::seconds(10);
}

// A connection that lasted this long worked: its failure starts the waits anew.
inline constexpr std::chrono::seconds healthy_connection{60};

// ---- The workers

// A worker whose VM could not be made tries again after this long.
inline constexpr std::chrono::seconds vm_retry_wait{1};
// A worker waiting on its board (without a job, or paused) shows a sign of
// life this often.
inline constexpr std::chrono::milliseconds worker_beat{1000};
// A worker may be silent this long: its sends are bounded by line_send_limit.
inline constexpr std::chrono::seconds worker_allowed_silence = sender_silence_limit;
// The reporter may be silent for a period and a stuck send.
constexpr std::chrono::seconds reporter_allowed_silence(std::chrono::milliseconds period) {
    return std::chrono::duration_cast<std::chrono::seconds>(period) + sender_silence_limit;
}

}  // namespace quenmar
