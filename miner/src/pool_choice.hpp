#pragma once
// Which pool the next connection goes to: --pool first, the backup pools in
// the order given when it keeps failing.

#include <cstdint>
#include <string>
#include <vector>

#include "connection.hpp"

namespace quenmar {

// Main thread only.
class PoolChoice {
public:
    // `pool` followed by `backups`.
    PoolChoice(std::string pool, std::vector<std::string> backups);

    // The pool of the next attempt.
    const std::string& current() const { return pools_[index_]; }
    bool on_backup() const { return index_ != 0; }

    // Takes in how the attempt on current() ended: three failures in a row on
    // a pool move on to the next one (after the last backup, --pool again); a
    // connection to a backup that reached the pool and ended, however it
    // ended, brings the next attempt back to --pool.
    void after(const ConnectionEnd& end);

private:
    std::vector<std::string> pools_;
    std::size_t index_ = 0;
    unsigned failures_ = 0;  // in a row, on current()
};

}  // namespace quenmar
