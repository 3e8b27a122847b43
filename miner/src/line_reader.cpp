/*
 * Cuts the bytes received on a socket into lines, waiting no longer than the caller's deadline
 * when one is given. Received bytes sit in buffer_ between start_ and end_, and next_line() moves
 * them to line_ until it meets a line feed. A deadline may pass in the middle of a line; the part
 * read so far then stays in line_ and the next call goes on from it.
 */
#include "line_reader.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "console.hpp"
#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

namespace {

// Waits until `fd` has something to read or `deadline` passes (false).
Result<bool> readable_before(int fd, MonotonicClock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.4 ms left gives a 1 ms wait and not an early time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        // The cap keeps the count within an int. When a poll runs out, the loop works out the time
        // left and polls again.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (polled > 0) return true;
        if (polled < 0 && errno != EINTR) return Error{system_error_text(errno)};
    }
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(8192) {}

Result<NextLine> LineReader::next_line(std::optional<MonotonicClock::time_point> deadline) {
    // Only a line already handed out is dropped; a part kept from a passed deadline must survive.
    if (line_complete_) line_.clear();
    line_complete_ = false;
    if (ended_) return NextLine{EndOfStream{}};
    for (;;) {
        // Buffered bytes are used up before polling, since poll() knows nothing of them.
        if (start_ == end_) {
            if (deadline) {
                auto readable = readable_before(fd_, *deadline);
                if (!readable) return Error{readable.error()};
                if (!readable.value()) return NextLine{DeadlinePassed{}};
            }
            ssize_t received;
            do {
                received = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            } while (received < 0 && errno == EINTR);
            if (received < 0) return Error{system_error_text(errno)};
            if (received == 0) {
                // Leftover bytes without a line feed go out as a last line, and the next call
                // reports the end.
                ended_ = true;
                if (line_.empty()) return NextLine{EndOfStream{}};
                break;
            }
            start_ = 0;
            end_ = static_cast<std::size_t>(received);
        }
        const char* first = buffer_.data() + start_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        // Checked before appending, so line_ never grows past the limit; a line of exactly
        // max_pool_line bytes still passes.
        if (line_.size() + static_cast<std::size_t>(feed - first) > max_pool_line) return Error{texts::line_too_long};
        line_.append(first, feed);
        if (feed != last) {
            start_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
            break;
        }
        start_ = end_;
    }
    line_complete_ = true;
    if (!is_valid_utf8(line_)) return Error{texts::not_utf8_stream};
    return NextLine{std::string_view(line_)};
}

}  // namespace quenmar
