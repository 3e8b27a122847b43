/*
 * Opens the byte stream to a pool in up to three steps: a TCP connect to the pool or to the proxy,
 * the SOCKS5 exchange when there is a proxy, and the TLS handshake when the endpoint asks for it.
 * Each step takes over the socket of the one before, and the first failure ends the attempt with a
 * text that tells the proxy and TLS stages apart.
 */
#include "pool_dial.hpp"

#include <fmt/format.h>

#include "pool_address.hpp"
#include "socks5.hpp"
#include "texts.hpp"
#include "tls_stream.hpp"

namespace quenmar {

namespace {

std::chrono::seconds handshake_limit(std::chrono::seconds connect_timeout) {
    return connect_timeout.count() > 0 ? connect_timeout : handshake_default_limit;
}

Result<UniqueFd> through_proxy(const ProxyAddress& proxy, const HostPort& target, std::chrono::seconds connect_timeout) {
    // Taken before the connect, so both steps share it: with a limit of 20 s, a connect that takes
    // 5 s leaves 15 s for the exchange.
    const auto deadline = MonotonicClock::now() + handshake_limit(connect_timeout);
    auto connected = connect_to_pool(proxy.address, connect_timeout);
    if (!connected) return Error{fmt::format(texts::proxy_failed, proxy.address, connected.error())};
    std::optional<SocksCredentials> credentials;
    // A user without a password, or the reverse, counts as no credentials.
    if (proxy.user && proxy.password) credentials = SocksCredentials{*proxy.user, *proxy.password};
    if (auto done = socks5_connect(connected.value().get(), target, credentials, deadline); !done) {
        return Error{fmt::format(texts::proxy_failed, proxy.address, done.error())};
    }
    return std::move(connected.value());
}

}  // namespace

Result<std::shared_ptr<PoolStream>> open_pool_stream(const PoolEndpoint& endpoint, const TransportOptions& options,
                                                     std::chrono::seconds connect_timeout) {
    std::optional<HostPort> target;
    // The proxy request and TLS need the host apart from the port. Past this block, target is set
    // whenever either is in use, which the dereferences below rely on.
    if (endpoint.tls || options.proxy) {
        auto split = split_host_port(endpoint.address);
        if (!split) return Error{split.error()};
        target = std::move(split.value());
    }
    auto connected = options.proxy ? through_proxy(*options.proxy, *target, connect_timeout)
                                   : connect_to_pool(endpoint.address, connect_timeout);
    if (!connected) return Error{connected.error()};
    if (!endpoint.tls) return std::shared_ptr<PoolStream>(std::make_shared<PlainStream>(std::move(connected.value())));
    auto tls = TlsStream::connect(std::move(connected.value()), *target, options, handshake_limit(connect_timeout));
    if (!tls) return Error{fmt::format(texts::tls_failed, tls.error())};
    return std::move(tls.value());
}

}  // namespace quenmar
