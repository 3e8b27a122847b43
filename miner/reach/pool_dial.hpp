#pragma once
// Reaching a pool: straight or through the SOCKS5 proxy, then TLS when the
// pool asks for it.

#include <chrono>
#include <memory>
#include <optional>

#include "clock.hpp"
#include "pool_endpoint.hpp"
#include "pool_stream.hpp"
#include "result.hpp"
#include "transport_options.hpp"

namespace quenmar {

// The stream of a new connection to `endpoint`. A plain pool without a proxy
// is connect_to_pool's socket, as it always was. The whole attempt, the
// lookup, the connect, the proxy's exchange and the TLS handshake, ends by
// `deadline` (attempt_deadline of the connect time-out); without one, the
// proxy's exchange and the handshake each have handshake_default_limit.
// `options` must outlive the stream. Errors: connect_to_pool's, "proxy
// HOST:PORT: <reason>" (socks5_connect's reasons, or why the proxy could not
// be reached), "TLS: <reason>" (TlsStream::connect's).
Result<std::shared_ptr<PoolStream>> open_pool_stream(const PoolEndpoint& endpoint, const TransportOptions& options,
                                                     std::optional<MonotonicClock::time_point> deadline);

}  // namespace quenmar
