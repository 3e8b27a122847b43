#pragma once
// One pool connection, from connect to the last joined thread.

#include <chrono>

#include "config.hpp"
#include "connection_end.hpp"
#include "session.hpp"
#include "time_limits.hpp"

namespace quenmar {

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
// `reader` is the calling thread's heartbeat: beaten at every line and at
// least every reader_wake while it waits for one, and told how long the
// connect attempt, a context build or the end of the connection may take.
ConnectionEnd run_pool_connection(const MinerConfig& config, const PoolTarget& target, Session& session,
                                  Heartbeat& reader);

}  // namespace quenmar
