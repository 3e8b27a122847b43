#pragma once
// The bound on sending a line, and the waits that must outlast such a send.

#include <chrono>

namespace quenmar {

// How long one line may take to go out, in all: a pool that reads a few bytes
// at a time, or none, cannot hold the send lock longer.
inline constexpr std::chrono::milliseconds line_send_limit{20'000};

// How long a thread that sends lines may go without a sign of life, and how
// long a job it holds may stay held: a send stuck at its limit, with room for
// two more on a loaded machine. 60 s.
inline constexpr std::chrono::seconds sender_silence_limit =
    std::chrono::duration_cast<std::chrono::seconds>(3 * line_send_limit);

}  // namespace quenmar
