/*
 * Opens non-blocking listening sockets on the addresses a host resolves to. listen_on asks the
 * resolver, drops repeated addresses and passes the others to listen_at, while missing_here
 * decides whether a failure skips one address or ends the call. Success therefore means at least
 * one listener.
 */
#include "http_listen.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "console.hpp"

namespace quenmar {

namespace {

// Lets a unique_ptr free the resolver's whole linked list on every return from listen_on.
struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// A family or address this machine does not have (no IPv6 on the loopback).
bool missing_here(int error) {
    // Any other error, such as EADDRINUSE for a port already taken, makes listen_on fail as a
    // whole.
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

bool is_loopback_address(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof v6.sin6_addr) == 0;
    }
    return false;
}

// Sets `error` to the failed call's errno, read before the socket is closed.
Result<Listener> listen_at(const addrinfo& address, int& error) {
    UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             address.ai_protocol));
    if (!socket) {
        error = errno;
        return Error{system_error_text(error)};
    }
    const int one = 1;
    // A restart right after a stop must not wait for the old connections' TIME_WAIT.
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // This has to come before bind, which fixes what the socket covers.
    if (address.ai_family == AF_INET6) {
        // "::1" is one address, not a way into the IPv4 side as well.
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(socket.get(), address.ai_addr, address.ai_addrlen) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        error = errno;
        return Error{system_error_text(error)};
    }
    return Listener{std::move(socket), address.ai_family == AF_INET6, is_loopback_address(*address.ai_addr)};
}

}  // namespace

Result<std::vector<Listener>> listen_on(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        return Error{std::string("failed to lookup address information: ") + ::gai_strerror(error)};
    }
    const std::unique_ptr<addrinfo, AddrinfoFree> list(found);

    std::vector<Listener> listeners;
    std::vector<std::vector<unsigned char>> seen;   // the resolver may name one address twice
    std::string skipped;
    for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(address->ai_addr);
        // The key is the raw socket address, port included. Binding the same one twice would fail
        // with EADDRINUSE, which is not skipped, and so would end the call.
        std::vector<unsigned char> key(bytes, bytes + address->ai_addrlen);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        int error = 0;
        auto listener = listen_at(*address, error);
        if (listener) {
            listeners.push_back(std::move(listener.value()));
        } else if (missing_here(error)) {
            // Each skip overwrites the last, so the final error names only the latest reason.
            skipped = listener.error();
        } else {
            // Listeners opened so far are dropped with the vector: the caller gets no partial set.
            return Error{listener.error()};
        }
    }
    if (listeners.empty()) return Error{skipped.empty() ? "could not resolve to any addresses" : skipped};
    return listeners;
}

}  // namespace quenmar
