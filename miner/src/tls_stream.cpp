/*
 * Carries the pool connection over TLS on a non-blocking socket. connect does the whole handshake,
 * with the certificate checks, before any other thread can hold the stream. After that receive,
 * send_all and finish_sending share the one SSL object under ssl_lock_, held for the SSL call and
 * released before waiting in poll, so a reader waiting for the pool does not hold up a sender.
 * Each failed SSL call is turned into an Outcome at once, which decides between waiting, retrying
 * and giving up.
 */
#include "tls_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// What one SSL call left to do.
struct Outcome {
    int error = SSL_ERROR_NONE;  // SSL_get_error's answer
    int system_error = 0;        // errno right after the call
    std::string reason;          // OpenSSL's reason, for SSL_ERROR_SSL
};

// Must follow the failed call on the same thread, because SSL_get_error also looks at that
// thread's error queue. errno comes in as an argument since the calls made here may change it.
Outcome outcome_of(SSL* ssl, int rc, int system_error) {
    Outcome outcome{SSL_get_error(ssl, rc), system_error, {}};
    // The reason is taken before the queue is cleared below; the other way round it would be lost.
    if (outcome.error == SSL_ERROR_SSL) outcome.reason = take_openssl_error("?");
    ERR_clear_error();
    return outcome;
}

// Waits for what OpenSSL asked; true when ready, false past `deadline`.
Result<bool> wait_for(int fd, int ssl_error, std::optional<MonotonicClock::time_point> deadline) {
    // The direction follows OpenSSL's wish, not the caller's: a read may need the socket writable,
    // and a write may need it readable.
    const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (deadline) return ready_before(fd, events, *deadline);
    for (;;) {
        pollfd ready{fd, events, 0};
        // No deadline: -1 blocks until the socket is ready, and only an interrupted call goes
        // round again.
        if (::poll(&ready, 1, -1) > 0) return true;
        if (errno != EINTR) return Error{system_error_text(errno)};
    }
}

bool wants_io(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE; }

std::string verify_failure(long result) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH: return texts::tls_host_mismatch;
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return texts::tls_ip_mismatch;
        // OpenSSL leaves this code to the application; here it stands for a certificate that does
        // not match the given fingerprints.
        case X509_V_ERR_APPLICATION_VERIFICATION: return texts::tls_fingerprint_mismatch;
        default: return fmt::format(texts::tls_verify_failed, X509_verify_cert_error_string(result));
    }
}

// The reason a handshake failed.
std::string handshake_failure(SSL* ssl, const Outcome& outcome) {
    // Looked at first, because a refused certificate also ends the handshake with a general SSL
    // error that says less than the verify result.
    if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) return verify_failure(verified);
    if (outcome.error == SSL_ERROR_SYSCALL) {
        return outcome.system_error != 0 ? system_error_text(outcome.system_error) : texts::tls_closed_in_handshake;
    }
    // OpenSSL 3 reports a connection cut without close_notify as an SSL error with this reason,
    // where older releases gave SSL_ERROR_SYSCALL with errno 0. Both end in the same text.
    if (outcome.error == SSL_ERROR_ZERO_RETURN || outcome.reason.empty() ||
        outcome.reason == "unexpected eof while reading") {
        return texts::tls_closed_in_handshake;
    }
    return outcome.reason;
}

// Names the pool for SNI and for the certificate check.
bool name_the_pool(SSL* ssl, const HostPort& pool) {
    // Still owned by the SSL object: it must not be freed here.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries host names only.
    if (pool.kind != HostKind::name) return X509_VERIFY_PARAM_set1_ip_asc(param, pool.host.c_str()) == 1;
    // Refuses patterns such as "f*.example.org"; a whole label, as in "*.example.org", still
    // matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, pool.host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, pool.host.c_str(), pool.host.size()) == 1;
}

}  // namespace

TlsStream::TlsStream(UniqueFd socket, SslConnection ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}

Result<std::shared_ptr<PoolStream>> TlsStream::connect(UniqueFd socket, const HostPort& pool,
                                                       const TransportOptions& options,
                                                       std::chrono::milliseconds limit) {
    // One deadline for the whole handshake: each wait below gets only what is left of the limit.
    const auto deadline = MonotonicClock::now() + limit;
    auto context = make_client_context(options);
    if (!context) return Error{context.error()};
    ERR_clear_error();
    // SSL_new takes its own reference to the context, so the local one may go at the end of this
    // function.
    SslConnection ssl(SSL_new(context.value().get()));
    if (!ssl) return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("SSL_new"))};
    // Without O_NONBLOCK an SSL call could block inside the kernel while holding ssl_lock_, and
    // the deadlines would not apply.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error{system_error_text(errno)};
    if (SSL_set_fd(ssl.get(), socket.get()) != 1 || !name_the_pool(ssl.get(), pool)) {
        return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("SSL_set_fd"))};
    }
    // Only this thread knows the stream yet: no lock.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_connect(ssl.get());
        if (rc == 1) break;
        const Outcome outcome = outcome_of(ssl.get(), rc, errno);
        if (!wants_io(outcome.error)) return Error{handshake_failure(ssl.get(), outcome)};
        auto ready = wait_for(socket.get(), outcome.error, deadline);
        if (!ready) return Error{ready.error()};
        if (!ready.value()) return Error{system_error_text(ETIMEDOUT)};
    }
    // Moving the UniqueFd keeps the descriptor's number, so the one given to SSL_set_fd stays
    // valid. The SSL object does not close it; socket_ does.
    return std::shared_ptr<PoolStream>(std::make_shared<TlsStream>(std::move(socket), std::move(ssl)));
}

Result<Received> TlsStream::receive(char* data, std::size_t size, std::optional<MonotonicClock::time_point> deadline) {
    for (;;) {
        Outcome outcome;
        {
            std::lock_guard lock(ssl_lock_);
            ERR_clear_error();
            errno = 0;
            std::size_t got = 0;
            // Tried before any wait, as bytes already decrypted inside the SSL object would not
            // wake poll. Data at hand is therefore returned even when the deadline has passed.
            const int rc = SSL_read_ex(ssl_.get(), data, size, &got);
            if (rc == 1) return Received{got, false};
            outcome = outcome_of(ssl_.get(), rc, errno);
        }
        switch (outcome.error) {
            case SSL_ERROR_ZERO_RETURN:
                return Received{0, false};
            case SSL_ERROR_SYSCALL:
                if (outcome.system_error == EINTR) continue;
                // A TCP end without close_notify: the end, as on plain TCP.
                if (outcome.system_error == 0) return Received{0, false};
                return Error{system_error_text(outcome.system_error)};
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                auto ready = wait_for(socket_.get(), outcome.error, deadline);
                if (!ready) return Error{ready.error()};
                // The lock is free by now and nothing was consumed, so the caller can call again
                // with a later deadline.
                if (!ready.value()) return Received{0, true};
                continue;
            }
            default:
                return Error{fmt::format(texts::tls_failed, outcome.reason)};
        }
    }
}

Status TlsStream::send_all(std::string_view data, std::chrono::milliseconds limit) {
    // The limit covers all of `data`, however many writes it takes; empty data succeeds without an
    // SSL call.
    const auto deadline = MonotonicClock::now() + limit;
    while (!data.empty()) {
        Outcome outcome;
        {
            std::lock_guard lock(ssl_lock_);
            ERR_clear_error();
            errno = 0;
            std::size_t sent = 0;
            // With partial writes on, a retry after WANT_WRITE passes the same
            // bytes again (the rest of `data`), as OpenSSL requires.
            const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &sent);
            if (rc == 1) {
                // With 100 bytes to send and 40 taken, the next round offers the remaining 60.
                data.remove_prefix(sent);
                continue;
            }
            outcome = outcome_of(ssl_.get(), rc, errno);
        }
        switch (outcome.error) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE: {
                auto ready = wait_for(socket_.get(), outcome.error, deadline);
                if (!ready) return Error{ready.error()};
                // Earlier rounds may already have sent part of the data, so this error does not
                // mean that nothing went out.
                if (!ready.value()) return Error{system_error_text(EAGAIN)};
                continue;
            }
            case SSL_ERROR_SYSCALL:
                if (outcome.system_error == EINTR) continue;
                if (outcome.system_error == 0) return Error{texts::short_write};
                return Error{system_error_text(outcome.system_error)};
            case SSL_ERROR_ZERO_RETURN:
                return Error{texts::short_write};
            default:
                return Error{fmt::format(texts::tls_failed, outcome.reason)};
        }
    }
    return ok_status();
}

// Takes no lock and touches only the socket, so it can wake a thread waiting in poll. No
// close_notify is sent.
void TlsStream::shut_down() { (void)::shutdown(socket_.get(), SHUT_RDWR); }

void TlsStream::finish_sending() {
    {
        // An SSL object must not be used by two threads at once. The close_notify goes before the
        // TCP shutdown, after which nothing more could be sent.
        std::lock_guard lock(ssl_lock_);
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
    }
    (void)::shutdown(socket_.get(), SHUT_WR);
}

}  // namespace quenmar
