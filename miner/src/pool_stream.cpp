/*
 * Reads from, writes to and closes a plain TCP connection. A read with a deadline first waits in
 * ready_before until poll reports the socket, then makes one recv; without a deadline it goes
 * straight to recv. Bytes, the end of the stream (zero bytes, flag false) and a passed deadline
 * (zero bytes, flag true) stay distinct results.
 */
#include "pool_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "console.hpp"
#include "pool_link.hpp"

namespace quenmar {

Result<bool> ready_before(int fd, short events, MonotonicClock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as already past.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, events, 0};
        // At most a minute per poll keeps the count within an int; 150 s left takes rounds of 60,
        // 60 and 30.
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

}  // namespace quenmar
