#include "line_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "console.hpp"
#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

LineReader::LineReader(int fd) : fd_(fd), buffer_(8192) {}

Result<std::optional<std::string_view>> LineReader::next_line() {
    using Line = std::optional<std::string_view>;
    line_.clear();
    if (ended_) return Line{};
    for (;;) {
        if (start_ == end_) {
            ssize_t received;
            do {
                received = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            } while (received < 0 && errno == EINTR);
            if (received < 0) return Error{system_error_text(errno)};
            if (received == 0) {
                ended_ = true;
                if (line_.empty()) return Line{};
                break;
            }
            start_ = 0;
            end_ = static_cast<std::size_t>(received);
        }
        const char* first = buffer_.data() + start_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        if (line_.size() + static_cast<std::size_t>(feed - first) > max_pool_line) {
            return Error{texts::line_too_long};
        }
        line_.append(first, feed);
        if (feed != last) {
            start_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
            break;
        }
        start_ = end_;
    }
    if (!is_valid_utf8(line_)) return Error{texts::not_utf8_stream};
    return Line{line_};
}

}  // namespace quenmar
