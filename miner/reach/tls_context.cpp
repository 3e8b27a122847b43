#include "tls_context.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "texts.hpp"

namespace quenmar {

void SslContextFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

namespace {

// Replaces the chain check when the pool has pins: its own certificate must
// be one of them, so a self-signed certificate can be pinned.
int check_fingerprint(X509_STORE_CTX* store, void* arg) {
    const auto& fingerprints = *static_cast<const std::vector<Fingerprint>*>(arg);
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    Fingerprint digest{};
    unsigned int size = 0;
    if (certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest.data(), &size) == 1 &&
        size == digest.size() && std::find(fingerprints.begin(), fingerprints.end(), digest) != fingerprints.end()) {
        return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// OpenSSL's reasons that name an alert or a protocol, not the cause: the
// pool offers only the versions below TLS 1.2 (it answers ours with an alert,
// or picks one we refuse), or wants what the miner never sends.
struct Explained {
    const char* reason;
    const char* meaning;
};
constexpr Explained explained_reasons[] = {
    {"tlsv1 alert protocol version", texts::tls_means_old_versions},
    {"unsupported protocol", texts::tls_means_old_versions},
    {"sslv3 alert handshake failure", texts::tls_means_certificate_or_cipher},
    {"tlsv13 alert certificate required", texts::tls_means_client_certificate},
};

}  // namespace

std::string explain_tls_reason(const std::string& reason) {
    for (const Explained& known : explained_reasons) {
        if (reason == known.reason) return fmt::format(texts::tls_reason_explained, reason, known.meaning);
    }
    return reason;
}

std::string take_openssl_error(const std::string& fallback) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return fallback;
    const char* reason = ERR_reason_error_string(error);
    return reason != nullptr ? reason : fmt::format("OpenSSL error {:#x}", error);
}

Result<SslContext> make_client_context(const TransportOptions& options, const std::vector<Fingerprint>& pins) {
    ERR_clear_error();
    SslContext context(SSL_CTX_new(TLS_client_method()));
    if (!context) return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("SSL_CTX_new"))};
    SSL_CTX* raw = context.get();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) {
        return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("TLS 1.2"))};
    }
    // Renegotiation off: then SSL_write never needs to read, so the writer can
    // never take bytes from the socket that the reader is waiting for.
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (!pins.empty()) {
        SSL_CTX_set_cert_verify_callback(raw, check_fingerprint, const_cast<std::vector<Fingerprint>*>(&pins));
    } else if (options.tls_ca) {
        if (SSL_CTX_load_verify_locations(raw, options.tls_ca->c_str(), nullptr) != 1) {
            return Error{fmt::format(texts::tls_ca_load_failed, *options.tls_ca, take_openssl_error("?"))};
        }
    } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
        return Error{fmt::format(texts::tls_setup_failed, take_openssl_error("CA"))};
    }
    return context;
}

}  // namespace quenmar
