/*
 * Splits a pool's address into host and port by text alone and refuses a port above 65535.
 */
#include "pool_address.hpp"

#include "number.hpp"
#include "texts.hpp"

namespace quenmar {

std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto value = parse_number(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

Result<HostAndPort> split_address(const std::string& pool) {
    // The last colon, so that "[::1]:3333" keeps the colons of its host.
    const std::size_t colon = pool.rfind(':');
    if (colon == std::string::npos) return Error{texts::invalid_socket_address};
    const auto port = parse_port(pool.substr(colon + 1));
    if (!port) return Error{texts::invalid_port};
    return HostAndPort{pool.substr(0, colon), *port};
}

}  // namespace quenmar
