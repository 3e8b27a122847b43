#pragma once
// Where a pool connection goes and how it ended: what the reconnect loop and
// the choice of the next pool go by.

#include <chrono>
#include <optional>
#include <string>

namespace quenmar {

// Where a connection goes, and for how long at most.
struct PoolTarget {
    std::string address;                             // "host:port"
    std::optional<std::chrono::seconds> stay_limit;  // a backup's failback time; none on --pool
    bool backup = false;                             // one of --backup-pool, not --pool
};

// How a connection ended.
struct ConnectionEnd {
    enum class Kind {
        closed_by_pool,  // the pool closed the stream in the orderly way
        stay_limit,      // the target's stay limit passed; the miner closed it in the orderly way
        failed,          // any other end; `error` says why
    };
    Kind kind = Kind::failed;
    std::string error;                // for `failed`: the text, without prefix
    bool received_job = false;        // the pool sent a valid job: it was really serving
    std::chrono::seconds lasted{0};   // from connected to the end; 0 when never connected
};

// How the next attempt's pool differs from the last one's.
enum class PoolMove {
    none,      // the same pool again
    failover,  // another pool, because the last one failed (or --pool failed its one try after a failback)
    failback,  // back to --pool from a backup that worked or whose stay limit passed
};

}  // namespace quenmar
