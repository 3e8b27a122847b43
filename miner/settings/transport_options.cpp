#include "transport_options.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <memory>

#include "console.hpp"
#include "lib.hpp"
#include "pool_endpoint.hpp"
#include "texts.hpp"
#include "unique_fd.hpp"

namespace quenmar {

namespace {

// "host:port" with a host and a port from 1 to 65535.
bool has_host_and_port(const std::string& address) {
    auto split = split_host_port(address);
    return split && !split.value().host.empty() && split.value().port != 0;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form is false for different lengths. The casts keep tolower defined for
    // bytes above 127, which are negative where char is signed.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The reason `path` cannot be read, or nothing.
std::optional<std::string> unreadable(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return system_error_text(errno);
    char byte;
    // A directory can be opened read-only, so only a read shows that it is no file. An empty file
    // gives 0 here and counts as readable; holds_certificate then turns it down.
    if (::read(file.get(), &byte, 1) < 0) return system_error_text(errno);
    return std::nullopt;
}

// Whether the PEM file at `path` holds a certificate, as the TLS context will
// load it (SSL_CTX_load_verify_locations reads PEM only).
bool holds_certificate(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!file) return false;
    // A PEM file may also hold keys or revocation lists, which come back as items without an x509
    // and do not count. A failed read gives null, which the loop's condition covers.
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr);
    bool found = false;
    for (int i = 0; items != nullptr && i < sk_X509_INFO_num(items); ++i) {
        if (sk_X509_INFO_value(items, i)->x509 != nullptr) found = true;
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    // OpenSSL keeps a queue of errors per thread; what this read left there could otherwise be
    // taken for the failure of a later TLS call.
    ERR_clear_error();
    return found;
}

// `text` after the line's start that openssl prints: "sha256 Fingerprint="
// (OpenSSL 3), "SHA256 Fingerprint=" (1.1).
std::string_view without_openssl_prefix(std::string_view text) {
    constexpr std::string_view prefix = "sha256 fingerprint=";
    if (text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix)) {
        text.remove_prefix(prefix.size());
    }
    return text;
}

// Why RFC 1929 cannot carry these, which it does in 1 to 255 bytes each; nullptr when it can.
const char* login_problem(const std::string& user, const std::string& password) {
    if (user.empty()) return texts::proxy_user_empty;
    if (user.size() > 255) return texts::proxy_user_too_long;
    if (password.empty()) return texts::proxy_password_empty;
    if (password.size() > 255) return texts::proxy_password_too_long;
    return nullptr;
}

}  // namespace

// Gives nothing unless the text comes down to exactly 32 bytes of hex. The usual form AA:BB:...
// has 95 characters, 64 digits and 31 colons.
std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
    text = without_openssl_prefix(text);
    // A colon may stand anywhere, between bytes or not: it only groups the digits.
    std::string digits;
    std::remove_copy(text.begin(), text.end(), std::back_inserter(digits), ':');
    // 64 digits and 32 bytes both: decode_hex trims whitespace, which a fingerprint may not have.
    if (digits.size() != 2 * Fingerprint{}.size()) return std::nullopt;
    auto bytes = decode_hex(digits);
    if (!bytes || bytes.value().size() != Fingerprint{}.size()) return std::nullopt;
    Fingerprint result{};
    std::copy(bytes.value().begin(), bytes.value().end(), result.begin());
    return result;
}

// Reads a bare fingerprint or pool=fingerprint: p:3334=aa... ties the pin to p:3334. Without a
// pool, pin.pool stays empty. Errors quote the whole text, not just the part that failed.
Result<CertificatePin> parse_pin(std::string_view text) {
    const std::string given(text);
    CertificatePin pin;
    std::string_view fingerprint = text;
    // A host name has no '=' and openssl's line has one: the first '=' ends the pool, unless the
    // text is openssl's line.
    const std::size_t equals = text.find('=');
    // An unchanged size means that no openssl start was removed. In p:1=sha256 Fingerprint=AA...
    // the first '=' still ends the pool, and parse_fingerprint drops the rest of the start.
    if (equals != std::string_view::npos && without_openssl_prefix(text).size() == text.size()) {
        std::string_view pool = text.substr(0, equals);
        if (pool.starts_with(tls_scheme)) pool.remove_prefix(tls_scheme.size());
        auto split = split_host_port(std::string(pool));
        if (!split || split.value().host.empty() || split.value().port == 0) {
            return Error{fmt::format(texts::fingerprint_pool_invalid, given)};
        }
        pin.pool = std::move(split.value());
        fingerprint = text.substr(equals + 1);
    }
    auto parsed = parse_fingerprint(fingerprint);
    if (!parsed) return Error{fmt::format(texts::fingerprint_invalid, given)};
    pin.fingerprint = *parsed;
    return pin;
}

// The user and password stay unset without a login. The errors give a reason but not the text
// itself, which may hold the password.
Result<ProxyAddress> parse_proxy(std::string_view text) {
    constexpr std::string_view scheme = "socks5://";
    ProxyAddress proxy;
    if (text.starts_with(scheme)) {
        text.remove_prefix(scheme.size());
        // The last '@' ends the login and the first ':' in it ends the user, so a password may
        // contain both: u:a:b@c@h:1 gives user u, password a:b@c and address h:1.
        if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
            const std::string_view credentials = text.substr(0, at);
            const std::size_t colon = credentials.find(':');
            if (colon == std::string_view::npos) {
                return Error{fmt::format(texts::proxy_login_invalid, texts::proxy_password_missing)};
            }
            proxy.user = std::string(credentials.substr(0, colon));
            proxy.password = std::string(credentials.substr(colon + 1));
            if (const char* problem = login_problem(*proxy.user, *proxy.password)) {
                return Error{fmt::format(texts::proxy_login_invalid, problem)};
            }
            text.remove_prefix(at + 1);
        }
    }
    proxy.address = std::string(text);
    // Another scheme ("http://...") is not a SOCKS5 proxy.
    if (proxy.address.find('/') != std::string::npos || !has_host_and_port(proxy.address)) {
        return Error{texts::proxy_invalid};
    }
    return proxy;
}

namespace {

// Host names are compared without case, as DNS does; for the other kinds the text must be equal.
bool same_pool(const HostPort& pinned, const HostPort& pool) {
    return pinned.port == pool.port && pinned.kind == pool.kind &&
           (pool.kind == HostKind::name ? equal_ignoring_case(pinned.host, pool.host) : pinned.host == pool.host);
}

}  // namespace

// Pins without a pool come along with those for this pool, in the order they were given. The
// result is empty when none applies.
std::vector<Fingerprint> TransportOptions::pins_for(const HostPort& pool) const {
    std::vector<Fingerprint> pins;
    for (const CertificatePin& pin : fingerprints) {
        if (!pin.pool || same_pool(*pin.pool, pool)) pins.push_back(pin.fingerprint);
    }
    return pins;
}

// Readability goes first: holds_certificate is also false for a file it cannot open, which would
// hide the real reason.
Status check_tls_ca(const std::string& path) {
    if (auto reason = unreadable(path)) return Error{fmt::format(texts::tls_ca_unreadable, path, *reason)};
    if (!holds_certificate(path)) return Error{fmt::format(texts::tls_ca_no_certificate, path)};
    return ok_status();
}

Status check_tls_pools(const std::string& pool, const std::vector<std::string>& backup_pools) {
    auto check = [](const char* option, const std::string& given) -> Status {
        if (given.starts_with(tls_scheme) && !has_host_and_port(given.substr(tls_scheme.size()))) {
            return Error{fmt::format(texts::tls_pool_needs_port, option, given)};
        }
        return ok_status();
    };
    if (auto checked = check("--pool", pool); !checked) return checked;
    for (const std::string& backup : backup_pools) {
        if (auto checked = check("--backup-pool", backup); !checked) return checked;
    }
    return ok_status();
}

}  // namespace quenmar
