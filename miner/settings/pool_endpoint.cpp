#include "pool_endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "pool_address.hpp"
#include "texts.hpp"

namespace quenmar {

Result<HostPort> split_host_port(const std::string& address) {
    auto parts = split_address(address);
    if (!parts) return Error{parts.error()};
    HostPort result{std::move(parts.value().host), parts.value().port, HostKind::name};
    in_addr v4{};
    in6_addr v6{};
    const std::string& host = result.host;
    // "[::1]:3333" gives the host ::1 as ipv6. Brackets around anything else stay in the host,
    // whose kind remains name.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inside = host.substr(1, host.size() - 2);
        if (::inet_pton(AF_INET6, inside.c_str(), &v6) == 1) {
            result.host = inside;
            result.kind = HostKind::ipv6;
        }
    } else if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        result.kind = HostKind::ipv4;
    }
    return result;
}

PoolEndpoint pool_endpoint(const std::string& given, bool tls_for_all) {
    // split_host_port does not know the scheme, so it has to come off first.
    if (given.starts_with(tls_scheme)) return PoolEndpoint{true, given.substr(tls_scheme.size())};
    return PoolEndpoint{tls_for_all, given};
}

std::string shown_pool(const std::string& given, bool tls_for_all) {
    // A pool typed with the scheme is returned as it is, so the scheme never shows twice.
    if (tls_for_all && !given.starts_with(tls_scheme)) return fmt::format(texts::banner_tls_scheme, given);
    return given;
}

}  // namespace quenmar
