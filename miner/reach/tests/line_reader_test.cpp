/*
 * Tests what LineReader returns from a socket: lines, the end of the stream, errors and passed
 * deadlines. Feed writes the pool's bytes on a second thread while the test's own thread reads,
 * since input larger than the socket's buffer would block a single thread for good. The deadline
 * test sends by hand instead, so that it decides which bytes are there at each call.
 */
#include "line_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "test_support.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Sends `data` from the pool side on a thread of its own, then closes it.
struct Feed {
    SocketPair sockets;
    std::thread writer;
    explicit Feed(std::string data, bool close_after = true) {
        // Started in the constructor's body, when `sockets` already exists; the thread uses it
        // through `this`, so a Feed must stay where it was built.
        writer = std::thread([this, data = std::move(data), close_after] {
            std::size_t sent = 0;
            while (sent < data.size()) {
                const ssize_t n = ::send(sockets.pool.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                // The reading side is gone, so the rest of the data has nowhere to go.
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (close_after) ::shutdown(sockets.pool.get(), SHUT_WR);
        });
    }
    // A test may stop reading early, as at the line bound, and leave the writer blocked in send.
    // Shutting down the miner's end makes that send fail, so that the join returns.
    ~Feed() {
        ::shutdown(sockets.miner.get(), SHUT_RDWR);
        writer.join();
    }
};

// Every outcome of reading until the end: lines, then "<end>" or "<error: text>".
std::vector<std::string> read_all(LineReader& reader) {
    std::vector<std::string> out;
    for (;;) {
        auto line = reader.next_line();
        if (!line) {
            out.push_back("<error: " + line.error() + ">");
            return out;
        }
        if (std::holds_alternative<EndOfStream>(line.value())) {
            out.push_back("<end>");
            return out;
        }
        // The line comes as a view that owns nothing, so it is copied before the next call to the
        // reader.
        out.emplace_back(std::get<std::string_view>(line.value()));
    }
}

using Lines = std::vector<std::string>;

// A carriage return stays in the line, an empty line counts, and a last line needs no feed. An
// error ends the reading, so "never" does not appear. The bound excludes the feed: max_pool_line
// bytes pass, one more fails with or without a feed.
TEST(LineReader, LinesAndTheirEnds) {
    const std::string long_line(20000, 'a');
    const std::string at_bound(max_pool_line, 'b');
    const std::string bad_utf8 = fmt::format("<error: {}>", texts::not_utf8_stream);
    const std::string too_long = fmt::format("<error: {}>", texts::line_too_long);
    const std::pair<std::string, Lines> cases[] = {
        {"", {"<end>"}},
        {"one\ntwo\r\n\n", {"one", "two\r", "", "<end>"}},
        {"last line without feed", {"last line without feed", "<end>"}},
        {"a\nrest", {"a", "rest", "<end>"}},
        {long_line + "\nx\n", {long_line, "x", "<end>"}},
        {"ok\nbad \xff\nnever\n", {"ok", bad_utf8}},
        {"\xc3", {bad_utf8}},  // cut in the middle of a character
        {"caff\u00e8 \u2605\n", {"caff\u00e8 \u2605", "<end>"}},
        {at_bound + "\n", {at_bound, "<end>"}},
        {at_bound + "b\n", {too_long}},
        {at_bound + "b", {too_long}},
    };
    for (const auto& [data, expected] : cases) {
        SCOPED_TRACE(data.substr(0, 40));
        Feed feed(data);
        LineReader reader(feed.sockets.miner.get());
        const Lines got = read_all(reader);
        // Must stop the test on a mismatch, because the loop below indexes `expected` by the size
        // of `got`.
        ASSERT_EQ(got.size(), expected.size());
        // Compared inside EXPECT_TRUE, so that a failure prints 80 characters and not whole lines
        // of up to max_pool_line bytes.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].substr(0, 80);
    }
}

// The stream stays open and no feed ever comes, so only the bound can end this read.
TEST(LineReader, EndlessLineWithoutFeedStopsAtTheBound) {
    Feed feed(std::string(5 * max_pool_line, 'z'), false);
    LineReader reader(feed.sockets.miner.get());
    auto line = reader.next_line();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), texts::line_too_long);
}

// A deadline ends the wait for a whole line without losing what came of it.
TEST(LineReader, DeadlinePassesBeforeAWholeLine) {
    using namespace std::chrono_literals;
    SocketPair sockets;
    LineReader reader(sockets.miner.get());
    auto waited = reader.next_line(MonotonicClock::now() + 100ms);
    ASSERT_TRUE(waited.ok()) << waited.error();
    EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(waited.value()));

    ASSERT_EQ(::send(sockets.pool.get(), "half", 4, 0), 4);
    waited = reader.next_line(MonotonicClock::now() + 100ms);
    ASSERT_TRUE(waited.ok());
    EXPECT_TRUE(std::holds_alternative<DeadlinePassed>(waited.value()));

    // These 11 bytes complete the "half" kept from the earlier call and bring a second whole line
    // along with them.
    ASSERT_EQ(::send(sockets.pool.get(), " line\nnext\n", 11, 0), 11);
    auto line = reader.next_line(MonotonicClock::now() + 5s);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(std::holds_alternative<std::string_view>(line.value()));
    EXPECT_EQ(std::get<std::string_view>(line.value()), "half line");
    line = reader.next_line(MonotonicClock::now() - 1s);  // a line already there needs no waiting
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(std::holds_alternative<std::string_view>(line.value()));
    EXPECT_EQ(std::get<std::string_view>(line.value()), "next");
}

// Descriptor -1 makes the system call fail with EBADF, number 9 on Linux.
TEST(LineReader, ReceiveErrorGivesTheSystemText) {
    LineReader reader(-1);
    auto line = reader.next_line();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), "Bad file descriptor (os error 9)");
}

}  // namespace

}  // namespace quenmar
