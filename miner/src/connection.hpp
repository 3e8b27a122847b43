#pragma once
// One pool connection, from connect to the last joined thread.

#include "config.hpp"
#include "context_slot.hpp"
#include "result.hpp"

namespace quenmar {

// Connects to `config.pool`, logs in, starts `config.threads` workers and one
// reporter, then reads and handles the pool's lines on the calling thread
// until the stream ends or a read fails; then stops and joins its threads.
// Returns done after the pool's orderly close, or the error text (no prefix):
// "pool irraggiungibile (<pool>): <reason>", "lettura dalla pool: <reason>",
// "invio alla pool fallito: <reason>" when a line could not be sent, or the
// system's text when the socket cannot be duplicated or the login not sent.
// A job with a seed the slot has no context for builds one, blocking the
// reading meanwhile, and replaces the slot's context; the slot outlives the
// connection.
Status run_pool_connection(const MinerConfig& config, ContextSlot& slot);

}  // namespace quenmar
