#pragma once
// The figures every Prometheus client library exports about its process
// (process_resident_memory_bytes and the rest), read from the kernel the way
// those libraries read them: /proc/self and the resource limits.

#include <cstdint>
#include <optional>

#include "unique_fd.hpp"

namespace quenmar {

// A figure the system would not give is nothing.
struct ProcessFigures {
    std::optional<std::uint64_t> resident_bytes;  // resident set size
    std::optional<double> cpu_seconds;            // user and system time of every thread so far
    std::optional<std::uint64_t> open_fds;        // open descriptors
    std::optional<std::uint64_t> max_fds;         // the soft limit on them (RLIMIT_NOFILE)
    std::optional<double> start_time;             // when the process started: Unix seconds, to the clock tick
};

// Keeps /proc/self/statm and /proc/self/fd open (two descriptors, counted in
// open_fds like any other), so that a scrape reads them without opening
// anything. Made once; read() from any thread, no lock.
class ProcessReader {
public:
    // Reads the start time, once: it is the same for the process's whole life.
    ProcessReader();

    // The figures now: the resident size from statm, the CPU time from
    // getrusage, the descriptors from the size of /proc/self/fd (Linux 6.2 and
    // later) or else a listing of it, the limit from getrlimit.
    ProcessFigures read() const;

private:
    UniqueFd statm_;
    UniqueFd fd_dir_;
    std::optional<double> start_time_;
};

}  // namespace quenmar
