#pragma once
// Where each worker stood in the last job, kept across connections: a pool
// may send the same job again after a reconnect, and its shares must not be
// sent twice.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "job_board.hpp"
#include "lib.hpp"

namespace quenmar {

// The nonces a job hashes are fixed by its id, header and seed.
struct JobIdentity {
    std::string job_id;
    Header header;
    Bytes seed;
    bool operator==(const JobIdentity&) const = default;
};
JobIdentity identity_of(const PoolJob& job);

// Owned by the pool-mode run for the life of the process; lent to each
// connection's workers, which call it only when they take up or leave a job,
// never while hashing. Any thread.
class WorkerPositions {
public:
    // The nonce counter worker `index` had when it last left `job` (the next
    // nonce it hashes is the one after), or nothing when it never hashed it.
    std::optional<std::uint32_t> position(std::uint64_t index, const PoolJob& job) const;
    // Worker `index` leaves `job` with its counter at `nonce`. A job other
    // than the remembered one replaces it, with every worker's position.
    void remember(std::uint64_t index, const PoolJob& job, std::uint32_t nonce);

private:
    mutable std::mutex lock_;
    std::optional<JobIdentity> job_;               // guarded by lock_
    std::map<std::uint64_t, std::uint32_t> nonces_;  // guarded by lock_: worker index -> counter
};

}  // namespace quenmar
