#pragma once
// The listening sockets of the status endpoint.

#include <cstdint>
#include <string>
#include <vector>

#include "result.hpp"
#include "unique_fd.hpp"

namespace quenmar {

struct Listener {
    UniqueFd socket;   // bound, listening, non-blocking, close-on-exec
    bool ipv6 = false;
    bool loopback = false;   // 127.0.0.0/8 or ::1: every client is this machine
};

// Listens on every address `host` resolves to (a name such as "localhost" may
// stand for both 127.0.0.1 and ::1: a browser may try either), on `port`.
// An address family the machine lacks is skipped as long as one address is
// left. Returns the sockets, or the reason none could listen: the system's
// text ("Address already in use (os error 98)"; any address in use fails the
// whole), or "failed to lookup address information: ...".
Result<std::vector<Listener>> listen_on(const std::string& host, std::uint16_t port);

}  // namespace quenmar
