#include "pool_link.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include "test_support.hpp"

namespace quenmar {

namespace {

TEST(PoolLink, ConcurrentLinesNeverInterleave) {
    SocketPair sockets;
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    constexpr int writers = 4, lines_each = 300;
    const std::string filler(3000, 'x');  // long lines force partial sends
    std::map<std::string, int> seen;
    std::thread reader([&] {
        std::string pending;
        char buffer[65536];
        for (int i = 0; i < writers * lines_each; ++i) {
            std::size_t feed;
            while ((feed = pending.find('\n')) == std::string::npos) {
                const ssize_t n = ::recv(sockets.pool.get(), buffer, sizeof buffer, 0);
                if (n <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            const std::optional<std::string> line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            const std::string expected_tail = filler + "\",\"nonce\":\"";
            if (line->find(expected_tail) == std::string::npos) ++seen["mangled"];
            ++seen[line->substr(0, line->find(filler))];
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            std::string job_id = std::to_string(t);
            job_id.insert(0, 1, 'w');
            job_id += filler;
            for (int i = 0; i < lines_each; ++i) ASSERT_TRUE(link->send_line(submit_message(job_id, i)).ok());
        });
    }
    for (auto& thread : threads) thread.join();
    reader.join();
    EXPECT_EQ(seen.count("mangled"), 0u);
    for (int t = 0; t < writers; ++t) {
        EXPECT_EQ((seen[R"({"method":"submit","params":{"job_id":"w)" + std::to_string(t)]), lines_each);
    }
}

// A line that could not go out whole ends the link: nothing may follow the
// part that went out, and the reading side learns of it at once.
TEST(PoolLink, FailedSendBreaksTheLink) {
    SocketPair sockets;
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters, std::chrono::milliseconds(200));
    // Fill the socket until a whole line cannot go out.
    Status outcome = ok_status();
    int sent = 0;
    for (; sent < 100000 && outcome.ok(); ++sent) outcome = link->send_line(stat_message(sent, sent, sent));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(link->send_failure(), outcome.error());

    // Later lines fail at once with the same text, even with room to spare.
    std::string received;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(sockets.pool.get(), buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the pool side did not see the end of the stream";
    const Status later = link->send_line(login_message("a", "w"));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), outcome.error());

    // What the pool got is whole lines, then at most part of the failed one.
    const std::size_t last_feed = received.rfind('\n');
    ASSERT_NE(last_feed, std::string::npos);
    const std::string whole = received.substr(0, last_feed + 1);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < whole.size(); ++lines) {
        const std::size_t feed = whole.find('\n', at);
        const std::string line = whole.substr(at, feed - at);
        EXPECT_EQ(line, compact_json(stat_message(lines, lines, lines)));
        at = feed + 1;
    }
    EXPECT_EQ(lines + 1, static_cast<std::size_t>(sent));  // every line but the failed one
    EXPECT_EQ(received.find("\"login\""), std::string::npos);
}

// A pool that reads a little at a time cannot keep a line (and the send lock)
// longer than its limit, whatever the socket's own time-out per call.
TEST(PoolLink, SlowReaderCannotHoldALineBeyondItsLimit) {
    TcpPair sockets;
    ASSERT_GE(sockets.pool.get(), 0);
    const timeval call_timeout{10, 0};
    ::setsockopt(sockets.miner.get(), SOL_SOCKET, SO_SNDTIMEO, &call_timeout, sizeof call_timeout);
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters, std::chrono::milliseconds(1000));
    std::atomic<bool> done{false};
    std::atomic<std::size_t> received{0};
    // Keeps the line moving, but far too slowly for 8 MB.
    std::thread trickle([&] {
        char buffer[8192];
        while (!done) {
            const ssize_t n = ::recv(sockets.pool.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) received += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto sent = link->send_line(submit_message(std::string(8 << 20, 'x'), 1));
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GT(received.load(), 0u);
    EXPECT_LT(took, std::chrono::seconds(5));  // the line's 1 s, far from one call's 10 s
}

// An answer belongs to the oldest share still waiting: the pool answers in
// the order the shares came. Other lines are not waited for, nor is a share
// that could not be sent.
TEST(PoolLink, AnswersAreTimedFromTheOldestShareWaiting) {
    SocketPair sockets;
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    ASSERT_TRUE(link->send_line(login_message("", "w")).ok());
    EXPECT_FALSE(link->share_answered()) << "a login is no share";
    ASSERT_TRUE(link->send_share(submit_message("a", 1)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(link->send_share(submit_message("b", 2)).ok());
    ASSERT_TRUE(link->send_line(stat_message(0, 0, 2)).ok());
    const auto first = link->share_answered();
    const auto second = link->share_answered();
    ASSERT_TRUE(first && second);
    EXPECT_GE(first->count(), 0.3) << "the first answer is the first share's";
    EXPECT_GE(second->count(), 0.0);
    EXPECT_FALSE(link->share_answered()) << "no share waits any more";

    sockets.pool.reset();
    while (link->send_share(submit_message("c", 3)).ok()) {
    }
    while (link->share_answered()) {
    }
    EXPECT_FALSE(link->send_share(submit_message("d", 4)).ok());
    EXPECT_FALSE(link->share_answered()) << "a share sent on a broken link is not waited for";
}

TEST(PoolLink, BrokenConnectionGivesTheSystemText) {
    SocketPair sockets;
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    ::shutdown(sockets.pool.get(), SHUT_RD);
    sockets.pool.reset();
    auto sent = link->send_line(login_message("", "w"));  // no SIGPIPE: the test would die
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Broken pipe (os error 32)");
}

TEST(PoolLink, LastHolderClosesTheSocketAndReleasesTheJob) {
    SocketPair sockets;
    MiningCounters counters(1);
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    auto job = std::make_shared<const PoolJob>(PoolJob{"j", nullptr, {}, {}, 1});
    std::weak_ptr<const PoolJob> watch = job;
    link->board.publish(std::move(job));
    auto second_holder = link;
    link.reset();
    EXPECT_FALSE(watch.expired());
    second_holder.reset();
    EXPECT_TRUE(watch.expired());
    char c;
    EXPECT_EQ(::recv(sockets.pool.get(), &c, 1, 0), 0);  // end of stream
}

}  // namespace

}  // namespace quenmar
