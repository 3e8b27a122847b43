#pragma once
// CPU lists as the command line writes them ("0,2,4-7"), the CPUs this process
// may run on, and pinning the calling thread to one CPU.

#include <optional>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar {

// "0,2,4-7" as CPU numbers in the order written, ranges expanded (low-high,
// low <= high); repeats kept. Nothing for an empty list, an empty item, a
// reversed range, or a number not in plain digits or above 4095.
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text);

// The CPUs of the process's affinity mask, ascending, or nothing when it
// cannot be read.
std::optional<std::vector<unsigned>> allowed_cpus();

// Pins the calling thread to `cpu`. Error: the system's text.
Status pin_this_thread(unsigned cpu);

}  // namespace quenmar
