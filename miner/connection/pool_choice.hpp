#pragma once
// Which pool the next connection goes to, and how long to wait before it:
// --pool first, the backup pools in the order given when it keeps failing.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "connection_end.hpp"

namespace quenmar {

// Main thread only.
class PoolChoice {
public:
    // `pool` followed by `backups`.
    PoolChoice(std::string pool, std::vector<std::string> backups);

    // The pool of the next attempt.
    const std::string& current() const { return pools_[index_].address; }
    bool on_backup() const { return index_ != 0; }

    // Takes in how the connection to current() ended and returns the seconds
    // to wait before the next attempt, on current() as it is then.
    //  - A connection counts as working once the pool sent it a job. Any other
    //    end (refused, closed or turned away before a job) is a failure of that
    //    pool; three in a row move on to the next pool of the list.
    //  - Each pool has its own wait, doubling from 1 s to 30 s with its
    //    failures; a move to another pool waits 1 s. An orderly close, a
    //    failback and the end of a connection that worked for at least a
    //    minute wait 1 s and start the doubling again.
    //  - A backup that worked and ended (or whose stay limit passed) gives way
    //    to --pool; when that one attempt on --pool fails, the next goes back
    //    to that backup.
    // With no backups only the waits apply.
    unsigned after(const ConnectionEnd& end);
    // Whether the last call of after() moved to another pool, and why; none before the first.
    PoolMove last_move() const { return last_move_; }

private:
    struct Pool {
        std::string address;
        unsigned delay = 1;  // the wait after its next failure
    };
    void move_to(std::size_t index);

    std::vector<Pool> pools_;
    std::size_t index_ = 0;
    unsigned failures_ = 0;                // in a row, on current()
    std::optional<std::size_t> working_;   // the backup left for this try of --pool
    PoolMove last_move_ = PoolMove::none;
};

}  // namespace quenmar
