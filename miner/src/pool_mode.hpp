#pragma once
// Pool mode: the banner, then one pool connection after another, for ever.

#include "config.hpp"

namespace quenmar {

// Starts the status endpoint when asked for, prints the banner, tells the
// service manager it is ready and runs the reconnect loop, which never ends.
// Returns only when pool mode cannot start: 1, after "[!!] --http ...: ..."
// when the endpoint cannot listen.
int run_pool_mode(const MinerConfig& config);

}  // namespace quenmar
