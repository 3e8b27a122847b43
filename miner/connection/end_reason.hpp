#pragma once
// Why a connection ended, as the step that saw it tells it, and the one rule
// that turns that into the ConnectionEnd the reconnect loop goes by.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "connection_end.hpp"

namespace quenmar {

// Before the login went out.
struct Unreachable {
    std::string address;  // "host:port"
    std::string reason;   // open_pool_stream's text
};
struct LoginNotSent {
    std::string address;
    std::string reason;  // the send's text
};
// After the login: the read loop's end.
struct StreamEnded {};  // the pool closed the stream in the orderly way
struct ReadFailed {
    std::string reason;
};
struct PoolSilent {
    std::uint64_t idle_timeout_secs;  // the silence that was allowed
};
struct StayLimitPassed {};  // the miner ended the connection in the orderly way

using EndReason = std::variant<Unreachable, LoginNotSent, StreamEnded, ReadFailed, PoolSilent, StayLimitPassed>;

// What a connection that got past its login saw besides the reason.
struct Served {
    std::optional<std::string> send_failure;  // the link's, read when the read loop stopped
    bool received_job = false;
    std::chrono::seconds lasted{0};  // from connected to after its threads were joined
};

// The end of a connection. Unreachable and LoginNotSent fail with nothing
// served (no job, 0 s), whatever `served` holds. A failed send shuts the socket
// down, which the reader sees as the end of the stream: a StreamEnded with a
// send failure is a failed connection, not one closed by the pool.
ConnectionEnd connection_end(const EndReason& reason, const Served& served);

}  // namespace quenmar
