#pragma once
// Pool mode: the banner, then one pool connection after another, for ever.

#include <optional>

#include "config.hpp"
#include "reload.hpp"

namespace quenmar {

// Starts the status endpoint when asked for, prints the banner, tells the
// service manager it is ready, starts the thread that takes SIGHUP (rereading
// `source`'s file when there is one) and runs the reconnect loop, which never
// ends. Returns only when pool mode cannot start: 1, after "[!!] --http ...:
// ..." when the endpoint cannot listen. Each connection runs with the
// settings as they are when it starts; `config` is what the miner started with.
int run_pool_mode(const MinerConfig& config, std::optional<ReloadSource> source);

}  // namespace quenmar
