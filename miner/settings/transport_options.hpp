#pragma once
// How pools are reached: TLS for all, the authorities, certificate pins, the
// proxy; the values of --tls, --tls-ca, --tls-fingerprint and --proxy
// (option_table.hpp applies them) and their checks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pool_endpoint.hpp"
#include "result.hpp"

namespace quenmar {

// SHA-256 of a certificate in DER form.
using Fingerprint = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits in either case, with any colons between them
// ("AB:CD:..." as openssl prints it), after an optional "sha256 Fingerprint="
// in either case (the whole line `openssl x509 -fingerprint -sha256` prints).
// Nothing when the text is not one.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// One --tls-fingerprint: the certificate a pool must have, whatever its issuer.
struct CertificatePin {
    Fingerprint fingerprint{};
    std::optional<HostPort> pool;  // "HOST:PORT=SHA256": that pool only; nothing: every pool
    bool operator==(const CertificatePin&) const = default;
};

// "SHA256" (any form parse_fingerprint takes) or "HOST:PORT=SHA256", the pool
// as --pool names it ("tls://" allowed). Errors: "--tls-fingerprint: impronta
// non valida ...: X", "--tls-fingerprint: pool non valida ...: X".
Result<CertificatePin> parse_pin(std::string_view text);

// A SOCKS5 proxy: "host:port", or "socks5://[user:password@]host:port".
struct ProxyAddress {
    std::string address;  // "host:port", as connect_to_pool takes it; the only part ever printed
    std::optional<std::string> user, password;  // both or neither, 1 to 255 bytes each (RFC 1929)
    bool operator==(const ProxyAddress&) const = default;
};

// The proxy, or why `text` is not one: "--proxy: indirizzo non valido
// (host:porta o ...)" for the form, "--proxy: indirizzo non valido: <reason>"
// for the user and password ("utente vuoto", "password vuota", "utente senza
// password ...", "utente oltre 255 byte", "password oltre 255 byte").
Result<ProxyAddress> parse_proxy(std::string_view text);

struct TransportOptions {
    bool tls_for_all = false;                  // --tls
    std::optional<std::string> tls_ca;         // --tls-ca: PEM file of the authorities to trust instead of the system's
    std::vector<CertificatePin> fingerprints;  // --tls-fingerprint, in the order given
    std::optional<ProxyAddress> proxy;         // --proxy
    bool operator==(const TransportOptions&) const = default;

    // The fingerprints a connection to `pool` must present one of: the pins
    // that name it (host names in any case) and those that name no pool.
    // Empty: the certificate is checked against the authorities instead.
    std::vector<Fingerprint> pins_for(const HostPort& pool) const;
};

// Whether `path` is a PEM file with a certificate, as the TLS context will
// load it. Errors: "--tls-ca F: file non leggibile: <reason>", "--tls-ca F:
// nessun certificato PEM nel file".
Status check_tls_ca(const std::string& path);

// Every "tls://" pool has a port: "<option> <pool>: serve tls://host:porta".
Status check_tls_pools(const std::string& pool, const std::vector<std::string>& backup_pools);

}  // namespace quenmar
