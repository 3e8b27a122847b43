#pragma once
// A pool connection's stream over TLS.
//
// One SSL object serves the reader and the writers, and OpenSSL allows one
// call on it at a time: every SSL_* call on it is made under ssl_lock_, and
// the lock is never held while waiting. The socket is non-blocking; after
// SSL_ERROR_WANT_READ or _WANT_WRITE the caller lets go of the lock and polls
// the socket for what OpenSSL asked, then calls again. A reader waiting for
// bytes therefore never holds up a share, and a writer waiting for room never
// holds up the reader.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pool_endpoint.hpp"
#include "pool_stream.hpp"
#include "tls_context.hpp"
#include "transport_options.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// What a handshake may read from the pool, in bytes. A pool's handshake is a
// few KiB, and OpenSSL refuses a certificate list over 100 KiB anyway: 256
// KiB is more than twice what an honest pool can need, and ends at once a
// pool that sends handshake records without end (HelloRequests, which a
// client must skip), which would otherwise keep the attempt reading past its
// deadline.
inline constexpr std::size_t handshake_read_limit = 256 * 1024;

class TlsStream final : public PoolStream {
public:
    // Runs the handshake on `socket` (connected, taken over) with the pool at
    // `pool`: SNI and the certificate's name for a host name, the address for
    // an IP address; the certificate as make_client_context says, with the
    // pins options.pins_for(pool). Nothing is sent before the handshake is
    // done. All of it before `deadline`, and reading at most
    // handshake_read_limit bytes. `options` must outlive the stream. Errors:
    // "host name mismatch", "IP address mismatch", "fingerprint mismatch",
    // "certificate verify failed (<why>)", "the pool closed the connection
    // during the handshake", "handshake della pool oltre 262144 byte",
    // OpenSSL's reason ("wrong version number", ...) as explain_tls_reason
    // gives it, a system error text ("Connection timed out (os error 110)"
    // past `deadline`), or those of make_client_context.
    static Result<std::shared_ptr<PoolStream>> connect(UniqueFd socket, const HostPort& pool,
                                                       const TransportOptions& options,
                                                       MonotonicClock::time_point deadline);

    // Errors of both: a system error text, or "TLS: <reason>" (OpenSSL's, as
    // explain_tls_reason gives it). A TCP end without close_notify is the end
    // of the stream, as on plain TCP.
    Result<Received> receive(char* data, std::size_t size,
                             std::optional<MonotonicClock::time_point> deadline) override;
    Status send_all(std::string_view data, std::chrono::milliseconds limit) override;
    void shut_down() override;
    // Sends close_notify (as far as the socket takes it at once), then ends
    // the TCP sending side; the pool's last records can still be read.
    void finish_sending() override;

    // For connect, through std::make_shared: a stream without its handshake yet.
    TlsStream(UniqueFd socket, std::vector<Fingerprint> pins);

private:
    Status handshake(const HostPort& pool, const TransportOptions& options, MonotonicClock::time_point deadline);

    UniqueFd socket_;  // non-blocking; declared first, so it closes after ssl_ is freed
    // The pool's pins, read by the context's certificate check: declared before ssl_, which holds the context.
    const std::vector<Fingerprint> pins_;
    std::mutex ssl_lock_;
    SslConnection ssl_;  // every call on it guarded by ssl_lock_ once connect has returned
};

}  // namespace quenmar
