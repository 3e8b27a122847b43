#pragma once
// OpenSSL's objects in owning types, and the client context that pool
// connections are made with.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "result.hpp"
#include "transport_options.hpp"

namespace quenmar {

struct SslContextFree {
    void operator()(SSL_CTX* context) const;
};
struct SslFree {
    void operator()(SSL* ssl) const;
};
// An SSL_CTX with one owner (an SSL holds a reference of its own).
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;
// An SSL with one owner; it does not close its socket.
using SslConnection = std::unique_ptr<SSL, SslFree>;

// A client context: TLS 1.2 or newer, no renegotiation, partial writes, and
// an end of stream without close_notify taken as an orderly end. The pool's
// certificate must have one of `pins` when any are given (whatever its issuer
// and names); else it must chain to `options.tls_ca` (PEM) or to the system's
// authorities, and the connection checks its name. `pins` must outlive every
// connection made with the context. Errors: "cannot load the CA file F:
// <reason>", "cannot set up TLS: <reason>".
Result<SslContext> make_client_context(const TransportOptions& options, const std::vector<Fingerprint>& pins);

// OpenSSL's `reason` of a failed handshake or record, followed by what it
// means for this miner when OpenSSL's text leaves that unsaid: "tlsv1 alert
// protocol version (la pool parla solo TLS 1.0/1.1, che il miner rifiuta)",
// and the same for "unsupported protocol", "sslv3 alert handshake failure",
// "tlsv13 alert certificate required"; any other reason as it is.
std::string explain_tls_reason(const std::string& reason);

// The reason of the oldest error in this thread's OpenSSL error queue, or
// `fallback` when it is empty; the queue is emptied.
std::string take_openssl_error(const std::string& fallback);

}  // namespace quenmar
