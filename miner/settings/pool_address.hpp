#pragma once
// The form of a pool's address ("host:port"), checked without any lookup.

#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace quenmar {

struct HostAndPort {
    std::string host;  // as typed, possibly empty
    std::uint16_t port = 0;
};

// A port as the command line writes it: 0-65535 in digits, with an optional "+".
std::optional<std::uint16_t> parse_port(const std::string& text);

// The form connect_to_pool wants of a pool's address, checked without any
// lookup: "host:port" split at the last colon, the port 0-65535 as digits
// with an optional "+". Returns the parts, or "invalid socket address" (no
// colon) or "invalid port value".
Result<HostAndPort> split_address(const std::string& pool);

}  // namespace quenmar
