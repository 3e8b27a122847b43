#pragma once
// The byte stream of one pool connection: plain TCP or TLS, read by the
// connection's reader and written through the PoolLink's send lock.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "result.hpp"
#include "unique_fd.hpp"

namespace quenmar {

// What one receive brought: `size` bytes, the orderly end of the stream
// (size 0), or nothing before the deadline.
struct Received {
    std::size_t size = 0;
    bool deadline_passed = false;
};

// Shared (std::shared_ptr) by the connection's reader and its PoolLink; the
// socket closes when the last holder lets go.
class PoolStream {
public:
    virtual ~PoolStream() = default;

    // Reads at most `size` bytes into `data`, waiting until some arrive, the
    // stream ends, or `deadline` passes (none: no limit). One reading thread.
    // Errors: a system error text, or a TLS reason.
    virtual Result<Received> receive(char* data, std::size_t size,
                                     std::optional<MonotonicClock::time_point> deadline) = 0;
    // Writes all of `data` unless `limit` passes first (then "Resource
    // temporarily unavailable (os error 11)"). One writing thread at a time
    // (the PoolLink's send lock); may run beside receive.
    virtual Status send_all(std::string_view data, std::chrono::milliseconds limit) = 0;
    // Shuts the socket down both ways, so that a waiting receive returns the
    // end of the stream at once. Any thread, any time.
    virtual void shut_down() = 0;
    // Ends the sending side in the orderly way (the pool reads the end of the
    // stream) while receiving goes on. Called once, under the PoolLink's send
    // lock, when nothing more will be sent.
    virtual void finish_sending() = 0;
};

// Plain TCP: the same system calls the miner has always made.
class PlainStream final : public PoolStream {
public:
    explicit PlainStream(UniqueFd socket);
    Result<Received> receive(char* data, std::size_t size,
                             std::optional<MonotonicClock::time_point> deadline) override;
    Status send_all(std::string_view data, std::chrono::milliseconds limit) override;
    void shut_down() override;
    void finish_sending() override;

private:
    UniqueFd socket_;
};

// One receive on a plain socket: poll until readable or `deadline` (when
// given), then recv, going on after interruptions.
Result<Received> receive_from_socket(int fd, char* data, std::size_t size,
                                     std::optional<MonotonicClock::time_point> deadline);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or `deadline`
// passes (false). Errors: poll's system error text.
Result<bool> ready_before(int fd, short events, MonotonicClock::time_point deadline);

// Writes all of `data` to `socket` without raising SIGPIPE, going on after
// interruptions and partial writes, waiting for room in the socket as long as
// `limit` has not passed since the call began.
Status write_all(int socket, std::string_view data, std::chrono::milliseconds limit);

}  // namespace quenmar
