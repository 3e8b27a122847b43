/*
 * Reads the command-line options that decide how the pool is reached: TLS, its CA file and
 * fingerprints, and a SOCKS5 proxy. The caller offers each argument to parse_transport_option,
 * which fills TransportOptions or declines the argument. check_tls_pools works on the pool
 * addresses themselves and needs no options. Bad input comes back as an Error or as nothing, so
 * the caller decides how to end.
 */
#include "transport_options.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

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

// The reason `path` cannot be read, or nothing.
std::optional<std::string> unreadable(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return system_error_text(errno);
    char byte;
    // Opening a directory read-only succeeds and only the read fails, hence the one-byte try. An
    // empty file reads zero bytes and passes.
    if (::read(file.get(), &byte, 1) < 0) return system_error_text(errno);
    return std::nullopt;
}

}  // namespace

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
    // A colon may stand anywhere, between bytes or not: it only groups the digits.
    std::string digits;
    std::remove_copy(text.begin(), text.end(), std::back_inserter(digits), ':');
    // 64 digits and 32 bytes both: decode_hex trims whitespace, which a fingerprint may not have.
    if (digits.size() != 2 * Fingerprint{}.size()) return std::nullopt;
    auto bytes = decode_hex(digits);
    // 62 digits with a space at each end pass the length test above but decode to 31 bytes, and
    // are refused here.
    if (!bytes || bytes.value().size() != Fingerprint{}.size()) return std::nullopt;
    Fingerprint result{};
    std::copy(bytes.value().begin(), bytes.value().end(), result.begin());
    return result;
}

std::optional<ProxyAddress> parse_proxy(std::string_view text) {
    constexpr std::string_view scheme = "socks5://";
    ProxyAddress proxy;
    if (text.starts_with(scheme)) {
        text.remove_prefix(scheme.size());
        if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
            const std::string_view credentials = text.substr(0, at);
            const std::size_t colon = credentials.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            proxy.user = std::string(credentials.substr(0, colon));
            proxy.password = std::string(credentials.substr(colon + 1));
            // SOCKS5 sends the length of each in a single byte, hence 255 at most; an empty one is
            // refused as well.
            for (const std::string* part : {&*proxy.user, &*proxy.password}) {
                if (part->empty() || part->size() > 255) return std::nullopt;
            }
            text.remove_prefix(at + 1);
        }
    }
    proxy.address = std::string(text);
    // Another scheme ("http://...") is not a SOCKS5 proxy.
    if (proxy.address.find('/') != std::string::npos || !has_host_and_port(proxy.address)) return std::nullopt;
    return proxy;
}

// True means args[i] was one of these options, false that the caller should try it elsewhere. With
// a value, `i` is left on that value, so the caller's usual step moves past both.
Result<bool> parse_transport_option(const std::vector<std::string>& args, std::size_t& i,
                                    TransportOptions& options) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--tls") {
        options.tls_for_all = true;
    } else if (arg == "--tls-ca") {
        if (!has_next) return Error{texts::tls_ca_needs_value};
        const std::string& path = args[++i];
        if (auto reason = unreadable(path)) return Error{fmt::format(texts::tls_ca_unreadable, path, *reason)};
        // Only the path is kept, not the contents; a repeated option replaces the earlier path.
        options.tls_ca = path;
    } else if (arg == "--tls-fingerprint") {
        if (!has_next) return Error{texts::fingerprint_needs_value};
        const std::string& value = args[++i];
        auto fingerprint = parse_fingerprint(value);
        if (!fingerprint) return Error{fmt::format(texts::fingerprint_invalid, value)};
        // Repeats add up here, unlike --tls-ca and --proxy, where the last one given stays.
        options.fingerprints.push_back(*fingerprint);
    } else if (arg == "--proxy") {
        if (!has_next) return Error{texts::proxy_needs_value};
        auto proxy = parse_proxy(args[++i]);
        // The given text is left out of the message, since it may hold a password.
        if (!proxy) return Error{texts::proxy_invalid};
        options.proxy = std::move(*proxy);
    } else {
        return false;
    }
    return true;
}

// Only addresses that start with the TLS scheme are checked; others pass through as they are.
// --pool comes before the backups, and the first failure is the one returned, naming its option.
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
