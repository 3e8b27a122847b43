#pragma once
// Pool mode: the banner, then one pool connection after another, for ever.

#include "config.hpp"

namespace quenmar {

// Prints the banner and runs the reconnect loop. Never returns.
[[noreturn]] void run_pool_mode(const MinerConfig& config);

}  // namespace quenmar
