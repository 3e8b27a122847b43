#include "tls_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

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

Outcome outcome_of(SSL* ssl, int rc, int system_error) {
    Outcome outcome{SSL_get_error(ssl, rc), system_error, {}};
    if (outcome.error == SSL_ERROR_SSL) outcome.reason = take_openssl_error("?");
    ERR_clear_error();
    return outcome;
}

// Waits for what OpenSSL asked; true when ready, false past `deadline`.
Result<bool> wait_for(int fd, int ssl_error, std::optional<MonotonicClock::time_point> deadline) {
    const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    if (deadline) return ready_before(fd, events, *deadline);
    for (;;) {
        pollfd ready{fd, events, 0};
        if (::poll(&ready, 1, -1) > 0) return true;
        if (errno != EINTR) return Error{system_error_text(errno)};
    }
}

bool wants_io(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE; }

std::string verify_failure(long result) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH: return texts::tls_host_mismatch;
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return texts::tls_ip_mismatch;
        case X509_V_ERR_APPLICATION_VERIFICATION: return texts::tls_fingerprint_mismatch;
        default: return fmt::format(texts::tls_verify_failed, X509_verify_cert_error_string(result));
    }
}

// The reason a handshake failed.
std::string handshake_failure(SSL* ssl, const Outcome& outcome) {
    if (const long verified = SSL_get_verify_result(ssl); verified != X509_V_OK) return verify_failure(verified);
    if (outcome.error == SSL_ERROR_SYSCALL) {
        return outcome.system_error != 0 ? system_error_text(outcome.system_error) : texts::tls_closed_in_handshake;
    }
    if (outcome.error == SSL_ERROR_ZERO_RETURN || outcome.reason.empty() ||
        outcome.reason == "unexpected eof while reading") {
        return texts::tls_closed_in_handshake;
    }
    return explain_tls_reason(outcome.reason);
}

// Counts what the handshake reads and ends it past handshake_read_limit or
// the deadline, even while the pool keeps sending: OpenSSL skips records
// (HelloRequests) inside one SSL_connect for as long as bytes keep coming,
// without coming back to the wait that watches the deadline.
class HandshakeBudget {
public:
    HandshakeBudget(BIO* bio, MonotonicClock::time_point deadline) : bio_(bio), deadline_(deadline) {
        BIO_set_callback_arg(bio_, reinterpret_cast<char*>(this));
        BIO_set_callback_ex(bio_, &HandshakeBudget::after_io);
    }
    ~HandshakeBudget() {
        BIO_set_callback_ex(bio_, nullptr);
        BIO_set_callback_arg(bio_, nullptr);
    }
    HandshakeBudget(const HandshakeBudget&) = delete;
    HandshakeBudget& operator=(const HandshakeBudget&) = delete;

    // Why the budget stopped the handshake, if it did.
    std::optional<std::string> spent() const {
        if (too_big_) return fmt::format(texts::tls_handshake_too_big, handshake_read_limit);
        if (too_late_) return system_error_text(ETIMEDOUT);
        return std::nullopt;
    }

private:
    // A read that brought bytes past the budget fails, without a retry flag, so SSL_connect returns.
    static long after_io(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                         std::size_t* processed) {
        if (operation != (BIO_CB_READ | BIO_CB_RETURN) || result <= 0 || processed == nullptr) return result;
        auto* budget = reinterpret_cast<HandshakeBudget*>(BIO_get_callback_arg(bio));
        budget->read_ += *processed;
        if (budget->read_ > handshake_read_limit) {
            budget->too_big_ = true;
        } else if (MonotonicClock::now() >= budget->deadline_) {
            budget->too_late_ = true;
        } else {
            return result;
        }
        BIO_clear_retry_flags(bio);
        return -1;
    }

    BIO* bio_;  // the SSL's, which outlives this
    MonotonicClock::time_point deadline_;
    std::size_t read_ = 0;
    bool too_big_ = false, too_late_ = false;
};

// Names the pool for SNI and for the certificate check.
bool name_the_pool(SSL* ssl, const HostPort& pool) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (pool.kind != HostKind::name) return X509_VERIFY_PARAM_set1_ip_asc(param, pool.host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, pool.host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, pool.host.c_str(), pool.host.size()) == 1;
}

}  // namespace

TlsStream::TlsStream(UniqueFd socket, std::vector<Fingerprint> pins)
    : socket_(std::move(socket)), pins_(std::move(pins)) {}

Result<std::shared_ptr<PoolStream>> TlsStream::connect(UniqueFd socket, const HostPort& pool,
                                                       const TransportOptions& options,
                                                       MonotonicClock::time_point deadline) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), options.pins_for(pool));
    if (auto done = stream->handshake(pool, options, deadline); !done) return Error{done.error()};
    return std::shared_ptr<PoolStream>(std::move(stream));
}

Status TlsStream::handshake(const HostPort& pool, const TransportOptions& options,
                            MonotonicClock::time_point deadline) {
    auto context = make_client_context(options, pins_);
    if (!context) return Error{context.error()};
    ERR_clear_error();
    ssl_.reset(SSL_new(context.value().get()));
    if (!ssl_) return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("SSL_new"))};
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) < 0) return Error{system_error_text(errno)};
    if (SSL_set_fd(ssl_.get(), socket_.get()) != 1 || !name_the_pool(ssl_.get(), pool)) {
        return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("SSL_set_fd"))};
    }
    // Only this thread knows the stream yet: no lock.
    const HandshakeBudget budget(SSL_get_rbio(ssl_.get()), deadline);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_connect(ssl_.get());
        if (rc == 1) return ok_status();
        const Outcome outcome = outcome_of(ssl_.get(), rc, errno);
        if (auto spent = budget.spent()) return Error{*spent};
        if (!wants_io(outcome.error)) return Error{handshake_failure(ssl_.get(), outcome)};
        auto ready = wait_for(socket_.get(), outcome.error, deadline);
        if (!ready) return Error{ready.error()};
        if (!ready.value()) return Error{system_error_text(ETIMEDOUT)};
    }
}

Result<Received> TlsStream::receive(char* data, std::size_t size, std::optional<MonotonicClock::time_point> deadline) {
    for (;;) {
        Outcome outcome;
        {
            std::lock_guard lock(ssl_lock_);
            ERR_clear_error();
            errno = 0;
            std::size_t got = 0;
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
                if (!ready.value()) return Received{0, true};
                continue;
            }
            default:
                return Error{fmt::format(texts::tls_failed, explain_tls_reason(outcome.reason))};
        }
    }
}

Status TlsStream::send_all(std::string_view data, std::chrono::milliseconds limit) {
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
                return Error{fmt::format(texts::tls_failed, explain_tls_reason(outcome.reason))};
        }
    }
    return ok_status();
}

void TlsStream::shut_down() { (void)::shutdown(socket_.get(), SHUT_RDWR); }

void TlsStream::finish_sending() {
    {
        std::lock_guard lock(ssl_lock_);
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
    }
    (void)::shutdown(socket_.get(), SHUT_WR);
}

}  // namespace quenmar
