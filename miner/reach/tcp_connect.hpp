#pragma once
// Connecting a TCP socket to a pool's address, within a deadline.

#include <chrono>
#include <optional>
#include <string>

#include "clock.hpp"
#include "pool_address.hpp"
#include "result.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// The deadline of a connect attempt that starts now: `connect_timeout` from
// now, or none when it is 0 (the system's own time-outs).
std::optional<MonotonicClock::time_point> attempt_deadline(std::chrono::seconds connect_timeout);

// Connects a TCP socket (close-on-exec) to `pool`: a numeric "a.b.c.d:port" or
// "[v6]:port", or "host:port" as split_address splits it, looked up for stream
// sockets of any family (lookup_host), trying each address in the resolver's
// order, each for an equal share of the time left. The lookup and every
// connect end by `deadline` (none: the lookup and each connect take as long
// as the system's own; a lookup that runs out fails with "failed to lookup
// address information: Temporary failure in name resolution", a connect with
// "Connection timed out (os error 110)").
// The socket comes back in blocking mode with TCP_NODELAY, a 20 s send
// time-out per call and a 60 s TCP_USER_TIMEOUT. Returns
// the connected socket, or the reason: "invalid socket address",
// "invalid port value", "failed to lookup address information: ...",
// "could not resolve to any addresses", or the last connect's system error.
Result<UniqueFd> connect_to_pool(const std::string& pool, std::optional<MonotonicClock::time_point> deadline);
// The same, with the deadline attempt_deadline(connect_timeout).
Result<UniqueFd> connect_to_pool(const std::string& pool, std::chrono::seconds connect_timeout);

}  // namespace quenmar
