/*
 * Writes JSON values to a socket as lines, one sender at a time, and closes that socket when the
 * link is destroyed. The writing itself is a loop in write_all(), as the kernel may take only part
 * of the data per call.
 */
#include "pool_link.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "console.hpp"

PoolLink::PoolLink(int write_socket, std::chrono::milliseconds line_limit)
    : write_socket_(write_socket), line_limit_(line_limit) {}

PoolLink::~PoolLink() { ::close(write_socket_); }

Status PoolLink::send_line(const Json& value) {
    std::string line = compact_json(value);
    line += '\n';
    std::lock_guard lock(send_lock_);
    return write_all(write_socket_, line, line_limit_);
}

Status write_all(int socket, std::string_view data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool started = false;
    while (!data.empty()) {
        if (started && std::chrono::steady_clock::now() >= deadline) return Error{system_error_text(EAGAIN)};
        const ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // An interrupted send has taken no bytes, so the same data is offered again.
            if (errno == EINTR) continue;
            return Error{system_error_text(errno)};
        }
        if (sent == 0) return Error{"failed to write whole buffer"};
        // If 300 of 1000 bytes went out, the next round offers the remaining 700.
        data.remove_prefix(static_cast<std::size_t>(sent));
        started = true;
    }
    return ok_status();
}
