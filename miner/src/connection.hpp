#pragma once
// One pool connection, from connect to the last joined thread.

#include <chrono>
#include <optional>
#include <string>

#include "config.hpp"
#include "session.hpp"

namespace quenmar {

// Where a connection goes, and for how long at most.
struct PoolTarget {
    std::string address;                             // "host:port"
    std::optional<std::chrono::seconds> stay_limit;  // a backup's failback time; none on --pool
};

// How a connection ended.
struct ConnectionEnd {
    enum class Kind {
        closed_by_pool,  // the pool closed the stream in the orderly way
        stay_limit,      // the target's stay limit passed; the miner closed it in the orderly way
        failed,          // any other end; `error` says why
    };
    Kind kind;
    std::string error;  // for `failed`: the text, without prefix
    bool logged_in;     // the login went out: the pool was reached
};

// Connects to `target.address` (each attempt bounded by
// `config.connect_timeout_secs`), logs in, starts `config.threads` workers and
// one reporter, then reads and handles the pool's lines on the calling thread
// until the stream ends, a read fails, no line has come for
// `config.idle_timeout_secs` (when not 0), or the stay limit passes; then
// stops and joins its threads. Failure texts: "pool irraggiungibile (<pool>):
// <reason>", "lettura dalla pool: <reason>", "invio alla pool fallito:
// <reason>" when a line could not be sent, "nessuna riga dalla pool da <S>s",
// the reasons of open_pool_stream inside "pool irraggiungibile", or the
// system's text when the login cannot be sent. A job with a seed the slot has no context for withdraws the current
// job, waits until the old context is freed (the workers drop their VMs),
// then builds the new one, blocking the reading meanwhile: one context at a
// time. Everything it learns goes to `session.telemetry`; the session
// outlives the connection.
ConnectionEnd run_pool_connection(const MinerConfig& config, const PoolTarget& target, Session& session);

}  // namespace quenmar
