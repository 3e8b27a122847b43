#pragma once
// Finding and connecting to the pool's address.

#include <string>

#include "result.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// Connects a TCP socket (close-on-exec) to `pool`: a numeric "a.b.c.d:port" or
// "[v6]:port", or "host:port" split at the last colon and resolved for stream
// sockets of any family, trying each address in the resolver's order. Returns
// the connected socket, or the reason: "invalid socket address",
// "invalid port value", "failed to lookup address information: ...",
// "could not resolve to any addresses", or the last connect's system error.
Result<UniqueFd> connect_to_pool(const std::string& pool);

}  // namespace quenmar
