/*
 * Turns a pool's address text into a connected TCP socket. resolve() first tries the text as a
 * numeric address, which needs no name lookup, and otherwise splits it at the last colon and asks
 * the resolver. connect_to_pool() then walks the resulting list in order, returns the first socket
 * that connects and otherwise reports the last error.
 */
#include "pool_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "config.hpp"
#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Lets unique_ptr free the whole list with the resolver's own function, on every way out.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Accepts 0 to 65535; 65536 gives nothing, so the narrowing below cannot lose bits.
std::optional<std::uint16_t> parse_port(const std::string& text) {
    const auto value = parse_number(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// The one address of a numeric "a.b.c.d:port" or "[v6]:port", if `pool` is one.
AddrInfoList numeric_address(const std::string& pool) {
    const std::size_t colon = pool.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = pool.substr(0, colon);
    const std::string port = pool.substr(colon + 1);
    // Null here is no error: it sends resolve() on to its own parsing, which names what is wrong.
    if (port.empty() || port[0] == '+' || !parse_port(port)) return nullptr;
    int family = AF_INET;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // "[::1]:3333" becomes host "::1" and port "3333", as the resolver takes no brackets.
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    } else {
        in_addr probe{};
        // Lets through only the full four-part form. getaddrinfo() alone would also take short
        // forms such as "127.1" as numeric.
        if (inet_pton(AF_INET, host.c_str(), &probe) != 1) return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return nullptr;
    return AddrInfoList(list);
}

Result<AddrInfoList> resolve(const std::string& pool) {
    if (auto numeric = numeric_address(pool)) return numeric;
    const std::size_t colon = pool.rfind(':');
    if (colon == std::string::npos) return Error{texts::invalid_socket_address};
    const auto port = parse_port(pool.substr(colon + 1));
    if (!port) return Error{texts::invalid_port};
    const std::string host = pool.substr(0, colon);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &list);
    if (rc != 0) {
        // For EAI_SYSTEM the real reason is in errno, which must be read before another call
        // changes it.
        const std::string reason = rc == EAI_SYSTEM ? system_error_text(errno) : gai_strerror(rc);
        return Error{fmt::format(texts::lookup_failed, reason)};
    }
    return AddrInfoList(list);
}

}  // namespace

Result<UniqueFd> connect_to_pool(const std::string& pool) {
    auto addresses = resolve(pool);
    if (!addresses) return Error{addresses.error()};
    std::optional<std::string> last_error;
    for (const addrinfo* address = addresses.value().get(); address != nullptr; address = address->ai_next) {
        UniqueFd socket(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) {
            last_error = system_error_text(errno);
            continue;
        }
        int rc;
        do {
            rc = ::connect(socket.get(), address->ai_addr, address->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        // A connect interrupted by a signal goes on in the kernel, so the repeated call may find
        // the socket already connected; EISCONN then means success.
        if (rc == 0 || errno == EISCONN) return socket;
        last_error = system_error_text(errno);
    }
    if (!last_error) return Error{texts::no_address};
    return Error{*last_error};
}

}  // namespace quenmar
