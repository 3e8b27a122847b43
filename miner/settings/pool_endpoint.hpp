#pragma once
// Where a pool is, as the command line gives it: "host:port" or
// "tls://host:port", and whether the connection to it runs TLS.

#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar {

inline constexpr std::string_view tls_scheme = "tls://";

enum class HostKind { name, ipv4, ipv6 };

struct HostPort {
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
    HostKind kind = HostKind::name;
    bool operator==(const HostPort&) const = default;
};

// "host:port" split at the last colon, "[v6]:port" for an IPv6 address.
// Errors, the same as connect_to_pool's: "invalid socket address" (no
// colon), "invalid port value".
Result<HostPort> split_host_port(const std::string& address);

struct PoolEndpoint {
    bool tls = false;     // "tls://" given, or --tls
    std::string address;  // "host:port", without the scheme: what connect_to_pool takes
};

// The endpoint of a pool given as `given`; `tls_for_all` is --tls.
PoolEndpoint pool_endpoint(const std::string& given, bool tls_for_all);

// How the banner shows the pool: "tls://host:port" when TLS is on.
std::string shown_pool(const std::string& given, bool tls_for_all);

}  // namespace quenmar
