/*
 * Builds a connection in layers: a TCP socket to the pool or the proxy, the SOCKS5 exchange if
 * there is a proxy, then TLS if the endpoint asks for it. The socket's ownership moves from each
 * layer to the next. The first failure ends the attempt with its reason.
 */
#include "pool_dial.hpp"

#include <fmt/format.h>

#include "tcp_connect.hpp"
#include "socks5.hpp"
#include "texts.hpp"
#include "time_limits.hpp"
#include "tls_stream.hpp"

namespace quenmar {

namespace {

// The deadline of a step that starts now: the attempt's, or the step's own limit.
MonotonicClock::time_point step_deadline(std::optional<MonotonicClock::time_point> deadline) {
    // Without a deadline the limit counts from this call, so the TLS step gets its full time
    // however long the proxy took.
    return deadline ? *deadline : MonotonicClock::now() + handshake_default_limit;
}

Result<UniqueFd> through_proxy(const ProxyAddress& proxy, const HostPort& target,
                               std::optional<MonotonicClock::time_point> deadline) {
    auto connected = connect_to_pool(proxy.address, deadline);
    if (!connected) return Error{fmt::format(texts::proxy_failed, proxy.address, connected.error())};
    std::optional<SocksCredentials> credentials;
    // A user without a password, or the reverse, is treated as no credentials.
    if (proxy.user && proxy.password) credentials = SocksCredentials{*proxy.user, *proxy.password};
    if (auto done = socks5_connect(connected.value().get(), target, credentials, step_deadline(deadline)); !done) {
        return Error{fmt::format(texts::proxy_failed, proxy.address, done.error())};
    }
    return std::move(connected.value());
}

}  // namespace

Result<std::shared_ptr<PoolStream>> open_pool_stream(const PoolEndpoint& endpoint, const TransportOptions& options,
                                                     std::optional<MonotonicClock::time_point> deadline) {
    std::optional<HostPort> target;
    // Split only where host and port are needed apart; both uses of *target below rely on this
    // condition.
    if (endpoint.tls || options.proxy) {
        auto split = split_host_port(endpoint.address);
        if (!split) return Error{split.error()};
        target = std::move(split.value());
    }
    auto connected = options.proxy ? through_proxy(*options.proxy, *target, deadline)
                                   : connect_to_pool(endpoint.address, deadline);
    if (!connected) return Error{connected.error()};
    if (!endpoint.tls) return std::shared_ptr<PoolStream>(std::make_shared<PlainStream>(std::move(connected.value())));
    // TLS is given the pool's own host and port, even when the socket leads to a proxy.
    auto tls = TlsStream::connect(std::move(connected.value()), *target, options, step_deadline(deadline));
    if (!tls) return Error{fmt::format(texts::tls_failed, tls.error())};
    return std::move(tls.value());
}

}  // namespace quenmar
