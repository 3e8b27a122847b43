/*
 * Moves bytes over a socket with time limits. Reading waits in ready_before() and then calls recv;
 * writing tries send first and polls only when the socket is full. PlainStream owns its descriptor
 * and passes its calls to these functions.
 */
#include "pool_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "console.hpp"
#include "texts.hpp"

namespace quenmar {

Result<bool> ready_before(int fd, short events, MonotonicClock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left becomes a 1 ms wait and not an early time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        // The cap keeps the value within poll's int; with 90 seconds left, the loop waits 60 and
        // then the remaining 30.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (polled > 0) return true;
        if (polled < 0 && errno != EINTR) return Error{system_error_text(errno)};
    }
}

Result<Received> receive_from_socket(int fd, char* data, std::size_t size,
                                     std::optional<MonotonicClock::time_point> deadline) {
    if (deadline) {
        auto readable = ready_before(fd, POLLIN, *deadline);
        if (!readable) return Error{readable.error()};
        // The flag tells a time-out from the end of the stream, which is also size 0 but comes
        // from recv.
        if (!readable.value()) return Received{0, true};
    }
    ssize_t received;
    do {
        received = ::recv(fd, data, size, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return Error{system_error_text(errno)};
    return Received{static_cast<std::size_t>(received), false};
}

PlainStream::PlainStream(UniqueFd socket) : socket_(std::move(socket)) {}

Result<Received> PlainStream::receive(char* data, std::size_t size,
                                      std::optional<MonotonicClock::time_point> deadline) {
    return receive_from_socket(socket_.get(), data, size, deadline);
}

Status PlainStream::send_all(std::string_view data, std::chrono::milliseconds limit) {
    return write_all(socket_.get(), data, limit);
}

void PlainStream::shut_down() { (void)::shutdown(socket_.get(), SHUT_RDWR); }

void PlainStream::finish_sending() { (void)::shutdown(socket_.get(), SHUT_WR); }

namespace {

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Status write_all(int socket, std::string_view data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
        // MSG_DONTWAIT leaves the waiting to poll below, where the limit applies; MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that could end the process.
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // A partial send drops only what was taken, and the limit does not start again: after
            // 3 of 5 seconds, later waits share 2.
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent == 0) return Error{texts::short_write};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{system_error_text(errno)};
        // The socket is full: wait for room, but never past the line's deadline.
        const int left = milliseconds_left(deadline);
        if (left == 0) return Error{system_error_text(EAGAIN)};
        pollfd ready{socket, POLLOUT, 0};
        // A poll that times out returns 0 and loops, so send gets one last try before the time-out
        // is reported as EAGAIN.
        if (::poll(&ready, 1, left) < 0 && errno != EINTR) return Error{system_error_text(errno)};
    }
    return ok_status();
}

}  // namespace quenmar
