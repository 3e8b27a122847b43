#pragma once
// Where each worker stood in the last jobs, kept across connections: a pool
// may send a job again after a reconnect or a failback, and its shares must
// not be sent twice.

#include <cstddef>
#include <cstdint>
#include <list>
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
    // How many jobs are remembered: the most recently left ones.
    static constexpr std::size_t jobs_remembered = 64;

    // The nonce counter worker `index` had when it last left `job` (the next
    // nonce it hashes is the one after), or nothing when it never hashed it
    // or the job has been forgotten.
    std::optional<std::uint32_t> position(std::uint64_t index, const PoolJob& job) const;
    // Worker `index` leaves `job` with its counter at `nonce`. The job becomes
    // the most recent one; beyond jobs_remembered the oldest is forgotten.
    void remember(std::uint64_t index, const PoolJob& job, std::uint32_t nonce);

private:
    struct JobPositions {
        JobIdentity job;
        std::map<std::uint64_t, std::uint32_t> nonces;  // worker index -> counter
    };
    mutable std::mutex lock_;
    std::list<JobPositions> jobs_;  // guarded by lock_: the most recent first
};

}  // namespace quenmar
