/*
 * Cuts the byte stream into lines: receives fill buffer_, and next_line() moves bytes from there
 * to line_ until a line feed. Bytes after the feed stay in buffer_ for the next call. A line cut
 * short by the deadline stays in line_, which is cleared only once line_complete_ is set.
 */
#include "line_reader.hpp"

#include <algorithm>

#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

LineReader::LineReader(int fd) : fd_(fd), buffer_(8192) {}

LineReader::LineReader(PoolStream& stream) : stream_(&stream), buffer_(8192) {}

Result<NextLine> LineReader::next_line(std::optional<MonotonicClock::time_point> deadline) {
    if (line_complete_) line_.clear();
    line_complete_ = false;
    if (ended_) return NextLine{EndOfStream{}};
    for (;;) {
        if (start_ == end_) {
            auto received = stream_ != nullptr ? stream_->receive(buffer_.data(), buffer_.size(), deadline)
                                               : receive_from_socket(fd_, buffer_.data(), buffer_.size(), deadline);
            if (!received) return Error{received.error()};
            if (received.value().deadline_passed) return NextLine{DeadlinePassed{}};
            if (received.value().size == 0) {
                ended_ = true;
                if (line_.empty()) return NextLine{EndOfStream{}};
                break;
            }
            start_ = 0;
            end_ = received.value().size;
        }
        const char* first = buffer_.data() + start_;
        const char* last = buffer_.data() + end_;
        const char* feed = std::find(first, last, '\n');
        // Checked before appending, so line_ never outgrows the limit; a line of exactly 1048576
        // bytes still passes.
        if (line_.size() + static_cast<std::size_t>(feed - first) > max_pool_line) return Error{texts::line_too_long};
        line_.append(first, feed);
        if (feed != last) {
            start_ = static_cast<std::size_t>(feed - buffer_.data()) + 1;
            break;
        }
        start_ = end_;
    }
    line_complete_ = true;
    // Checked on the whole line because a multi-byte character may be split between two receives.
    if (!is_valid_utf8(line_)) return Error{texts::not_utf8_stream};
    return NextLine{std::string_view(line_)};
}

}  // namespace quenmar
