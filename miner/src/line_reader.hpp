#pragma once
// Reads the pool's lines from the reading side of the socket.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar {

// Lines longer than this (line feed excluded) end the connection, so a pool
// that never sends a line feed cannot exhaust memory.
inline constexpr std::size_t max_pool_line = 1'048'576;

class LineReader {
public:
    // Reads `fd` (not owned) through one 8192-byte buffer.
    explicit LineReader(int fd);

    // The next line without its line feed (valid until the next call); nothing
    // at the orderly end of the stream, where bytes after the last line feed
    // come first as one more line. Errors: a receive's system error text,
    // "stream did not contain valid UTF-8", "riga della pool oltre 1048576 byte".
    Result<std::optional<std::string_view>> next_line();

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
    std::size_t end_ = 0;
    bool ended_ = false;
    std::string line_;
};

}  // namespace quenmar
