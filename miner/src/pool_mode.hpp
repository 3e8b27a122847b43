#pragma once
// Pool mode: the banner, then one pool connection after another, for ever.

#include <memory>

#include "config.hpp"
#include "randomx.hpp"

// At most one RandomX context, kept across pool connections so that a new
// connection on the same seed builds nothing. Used by the main thread only.
struct ContextSlot {
    std::shared_ptr<const RandomxContext> context;
};

// Prints the banner and runs the reconnect loop. Never returns.
[[noreturn]] void run_pool_mode(const MinerConfig& config);
