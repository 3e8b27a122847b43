#pragma once
// The command-line options that say how pools are reached: --tls, --tls-ca,
// --tls-fingerprint and --proxy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar {

// SHA-256 of a certificate in DER form.
using Fingerprint = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits in either case, with any colons between them
// ("AB:CD:..." as openssl prints it). Nothing when the text is not one.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// A SOCKS5 proxy: "host:port", or "socks5://[user:password@]host:port".
struct ProxyAddress {
    std::string address;  // "host:port", as connect_to_pool takes it; the only part ever printed
    std::optional<std::string> user, password;  // both or neither, 1 to 255 bytes each (RFC 1929)
    bool operator==(const ProxyAddress&) const = default;
};

// Nothing when `text` is none of the forms above or a part is out of bounds.
std::optional<ProxyAddress> parse_proxy(std::string_view text);

struct TransportOptions {
    bool tls_for_all = false;               // --tls
    std::optional<std::string> tls_ca;      // --tls-ca: PEM file of the authorities to trust instead of the system's
    std::vector<Fingerprint> fingerprints;  // --tls-fingerprint: accepted certificates, whatever their issuer
    std::optional<ProxyAddress> proxy;      // --proxy
    bool operator==(const TransportOptions&) const = default;
};

// Takes in args[i] when it is one of these options (and its value, moving
// `i` past it): true; false when args[i] is another option. Errors: "--tls-ca
// vuole un file", "--tls-ca F: file non leggibile: <reason>",
// "--tls-fingerprint vuole un'impronta SHA-256", "--tls-fingerprint: impronta
// non valida ...: X", "--proxy vuole host:porta", "--proxy: indirizzo non
// valido ...".
Result<bool> parse_transport_option(const std::vector<std::string>& args, std::size_t& i,
                                    TransportOptions& options);

// Every "tls://" pool has a port: "<option> <pool>: serve tls://host:porta".
Status check_tls_pools(const std::string& pool, const std::vector<std::string>& backup_pools);

}  // namespace quenmar
