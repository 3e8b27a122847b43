#pragma once
// Finding and connecting to the pool's address.

#include <chrono>
#include <string>

#include "result.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// Connects a TCP socket (close-on-exec) to `pool`: a numeric "a.b.c.d:port" or
// "[v6]:port", or "host:port" split at the last colon and resolved for stream
// sockets of any family, trying each address in the resolver's order, each for
// at most `connect_timeout` (0: as long as the system's connect takes; an
// attempt that runs out fails with "Connection timed out (os error 110)").
// The socket comes back in blocking mode with TCP_NODELAY, a 20 s send
// time-out per call and a 60 s TCP_USER_TIMEOUT. Returns
// the connected socket, or the reason: "invalid socket address",
// "invalid port value", "failed to lookup address information: ...",
// "could not resolve to any addresses", or the last connect's system error.
Result<UniqueFd> connect_to_pool(const std::string& pool, std::chrono::seconds connect_timeout);

}  // namespace quenmar
