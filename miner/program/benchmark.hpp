#pragma once
// Benchmark mode: the machine's RandomX hash rate, without any network.

#include "config.hpp"

namespace quenmar {

// Prints the banner, builds the context of the fixed benchmark seed, hashes on
// `threads` threads for `benchmark_secs` seconds and prints the rates. Returns
// the exit status: 0 after the result, 1 when the context cannot be built.
int run_benchmark(const MinerConfig& config);

}  // namespace quenmar
