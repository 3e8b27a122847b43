#include "tcp_connect.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "console.hpp"
#include "name_lookup.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// The one address of a numeric "a.b.c.d:port" or "[v6]:port", if `pool` is one.
AddrInfoList numeric_address(const std::string& pool) {
    const std::size_t colon = pool.rfind(':');
    if (colon == std::string::npos) return nullptr;
    std::string host = pool.substr(0, colon);
    const std::string port = pool.substr(colon + 1);
    if (port.empty() || port[0] == '+' || !parse_port(port)) return nullptr;
    int family = AF_INET;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    } else {
        in_addr probe{};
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

Result<AddrInfoList> resolve(const std::string& pool, std::optional<MonotonicClock::time_point> deadline) {
    if (auto numeric = numeric_address(pool)) return numeric;
    auto parts = split_address(pool);
    if (!parts) return Error{parts.error()};
    return lookup_host(parts.value().host, std::to_string(parts.value().port), deadline);
}

// Connects `socket` to `address`, waiting until `deadline` at most (none: as
// long as the system's own connect takes). Returns 0 or the error number.
int connect_within(const UniqueFd& socket, const addrinfo& address,
                   std::optional<MonotonicClock::time_point> deadline) {
    if (!deadline) {
        int rc;
        do {
            rc = ::connect(socket.get(), address.ai_addr, address.ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        return rc == 0 || errno == EISCONN ? 0 : errno;
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - MonotonicClock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd ready{socket.get(), POLLOUT, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
            if (polled < 0 && errno != EINTR) return errno;
            if (polled > 0) break;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
        if (error != 0) return error;
    }
    // The socket is used in blocking mode from here on.
    if (::fcntl(socket.get(), F_SETFL, flags) < 0) return errno;
    return 0;
}

// Shares must leave at once, and a pool host that vanished is noticed within a
// minute (the statistics line every 10 s stays unacknowledged) instead of the
// kernel's fifteen. No send time-out: every send is non-blocking and bounded
// by line_send_limit.
void tune_socket(const UniqueFd& socket) {
    const int on = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const unsigned int user_timeout_ms = 60'000;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace

std::optional<MonotonicClock::time_point> attempt_deadline(std::chrono::seconds connect_timeout) {
    if (connect_timeout.count() <= 0) return std::nullopt;
    return MonotonicClock::now() + connect_timeout;
}

Result<UniqueFd> connect_to_pool(const std::string& pool, std::chrono::seconds connect_timeout) {
    return connect_to_pool(pool, attempt_deadline(connect_timeout));
}

Result<UniqueFd> connect_to_pool(const std::string& pool, std::optional<MonotonicClock::time_point> deadline) {
    auto addresses = resolve(pool, deadline);
    if (!addresses) return Error{addresses.error()};
    std::size_t left = 0;
    for (const addrinfo* address = addresses.value().get(); address != nullptr; address = address->ai_next) ++left;
    std::optional<std::string> last_error;
    for (const addrinfo* address = addresses.value().get(); address != nullptr; address = address->ai_next, --left) {
        // Each address gets an equal share of the time left, so that one that
        // drops our packets cannot take the whole attempt from the next.
        std::optional<MonotonicClock::time_point> share;
        if (deadline) share = MonotonicClock::now() + (*deadline - MonotonicClock::now()) / left;
        UniqueFd socket(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket) {
            last_error = system_error_text(errno);
            continue;
        }
        if (const int error = connect_within(socket, *address, share); error != 0) {
            last_error = system_error_text(error);
            continue;
        }
        tune_socket(socket);
        return socket;
    }
    if (!last_error) return Error{texts::no_address};
    return Error{*last_error};
}

}  // namespace quenmar
