#pragma once
// Reads the pool's lines from the reading side of the socket.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "pool_stream.hpp"
#include "result.hpp"

namespace quenmar {

// Lines longer than this (line feed excluded) end the connection, so a pool
// that never sends a line feed cannot exhaust memory.
inline constexpr std::size_t max_pool_line = 1'048'576;

// The orderly end of the stream.
struct EndOfStream {};
// The deadline came before a whole line did.
struct DeadlinePassed {};
// A line without its line feed, valid until the next call.
using NextLine = std::variant<std::string_view, EndOfStream, DeadlinePassed>;

class LineReader {
public:
    // Reads `fd` (not owned) through one 8192-byte buffer.
    explicit LineReader(int fd);
    // Reads `stream` (not owned, outlives the reader) the same way.
    explicit LineReader(PoolStream& stream);

    // The next line; at the orderly end of the stream, bytes after the last
    // line feed come first as one more line, then EndOfStream. With a
    // deadline, DeadlinePassed when no whole line is there by then; the bytes
    // read so far are kept for the next call. Errors: a receive's system error
    // text (or TLS reason), "stream did not contain valid UTF-8", "riga della pool oltre
    // 1048576 byte".
    Result<NextLine> next_line(std::optional<MonotonicClock::time_point> deadline = std::nullopt);

private:
    int fd_ = -1;
    PoolStream* stream_ = nullptr;  // read instead of fd_ when set
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
    std::size_t end_ = 0;
    bool ended_ = false;
    bool line_complete_ = true;  // line_ holds a whole line already handed out
    std::string line_;
};

}  // namespace quenmar
