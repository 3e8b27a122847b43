#pragma once
// The figures every Prometheus client library exports about its process
// (process_resident_memory_bytes and the rest), read from the kernel the way
// those libraries read them: /proc/self and the resource limits.

#include <cstdint>
#include <optional>

namespace quenmar {

// A figure the system would not give is nothing.
struct ProcessFigures {
    std::optional<std::uint64_t> resident_bytes;  // resident set size
    std::optional<double> cpu_seconds;            // user and system time of every thread so far
    std::optional<std::uint64_t> open_fds;        // open descriptors
    std::optional<std::uint64_t> max_fds;         // the soft limit on them (RLIMIT_NOFILE)
    std::optional<double> start_time;             // when the process started: Unix seconds, to the clock tick
};

// The figures now. The start time is read once, on the first call, and is the
// same every call after. Any thread; a few small reads of /proc, no lock.
ProcessFigures read_process_figures();

}  // namespace quenmar
