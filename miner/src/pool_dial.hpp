#pragma once
// Reaching a pool: straight or through the SOCKS5 proxy, then TLS when the
// pool asks for it.

#include <chrono>
#include <memory>

#include "pool_endpoint.hpp"
#include "pool_stream.hpp"
#include "result.hpp"
#include "transport_options.hpp"

namespace quenmar {

// How long a proxy's or a TLS handshake may take when the connect time-out
// is 0 (the system's own for the connect itself).
inline constexpr std::chrono::seconds handshake_default_limit{120};

// The stream of a new connection to `endpoint`. A plain pool without a proxy
// is connect_to_pool's socket, as it always was. Through a proxy, the TCP
// connect to it and its whole exchange fit in `connect_timeout`; the TLS
// handshake has `connect_timeout` of its own. `options` must outlive the
// stream. Errors: connect_to_pool's, "proxy HOST:PORT: <reason>" (socks5_connect's
// reasons, or why the proxy could not be reached), "TLS: <reason>"
// (TlsStream::connect's).
Result<std::shared_ptr<PoolStream>> open_pool_stream(const PoolEndpoint& endpoint, const TransportOptions& options,
                                                     std::chrono::seconds connect_timeout);

}  // namespace quenmar
