/*
 * Tests the periodic reporter through both of its outputs: the JSON stat line sent to the pool and
 * the figures handed to the recorded events. The reporter runs in its own thread on a PoolLink
 * over one end of a socket pair, while the test reads the other end and changes the shared
 * counters between reads to shape the next report. A run ends by asking the link's board to stop
 * and then joining the thread.
 */
#include "reporter.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>
#include <thread>

#include "mining_test_support.hpp"

namespace quenmar {

namespace {

using namespace std::chrono_literals;

TEST(Reporter, StatusLineLayout) {
    // The seconds are padded to 5 places and the rate to 8; larger values widen the line instead
    // of being cut, as the last case shows.
    EXPECT_EQ(status_line(10, 0.0, 0, 0, -1), "[   10s]      0.0 H/s · share 0/0 · altezza -1");
    EXPECT_EQ(status_line(20, 1235.2, 0, 1, 4711), "[   20s]   1235.2 H/s · share 0/1 · altezza 4711");
    EXPECT_EQ(status_line(10, 9.6, 1, 2, 3), "[   10s]      9.6 H/s · share 1/2 · altezza 3");
    EXPECT_EQ(status_line(123456, 123456789.04, 5, 6, 7), "[123456s] 123456789.0 H/s · share 5/6 · altezza 7");
}

TEST(Reporter, HashrateRounding) {
    // Halves round away from zero, so 2.5 gives 3 and not the even 2. NaN and negative rates give
    // 0, and rates beyond 64 bits stick at the maximum. The last case, 2^64 - 2048, is the largest
    // double below 2^64 and must still convert exactly.
    const std::pair<double, std::uint64_t> cases[] = {
        {0.0, 0}, {3.2, 3}, {9.6, 10}, {0.5, 1}, {1.5, 2}, {2.5, 3}, {0.49, 0},
        {-1.0, 0}, {std::nan(""), 0}, {1e30, std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
        {18446744073709549568.0, 18446744073709549568u},
    };
    for (const auto& [rate, expected] : cases) EXPECT_EQ(rounded_hashrate(rate), expected) << rate;
}

struct ReporterRun {
    SocketPair sockets;
    // Must stay declared between sockets and link: members are initialised in order, and link
    // moves the descriptor out of sockets.
    const int miner_fd = sockets.miner.get();  // the link's, kept to fill it
    MiningCounters counters{1};
    Liveness liveness;
    RecordedEvents events;
    std::shared_ptr<PoolLink> link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    std::thread thread;
    void start(std::chrono::milliseconds period) {
        thread = std::thread([this, l = link, period] { run_reporter(l, liveness, events, period); });
    }
    void stop() {
        link->board.request_stop();
        if (thread.joinable()) thread.join();
    }
};

// The figures of one report, as the status line shows them.
std::string shown(const ReportFigures& f) { return status_line(f.elapsed_secs, f.hashrate, f.accepted, f.sent, f.height); }

TEST(Reporter, ReportsWithNoJobThenCountsOfThePeriod) {
    ReporterRun run;
    count_shares(run.counters, 2, 1);
    run.start(400ms);
    EXPECT_EQ(read_line(run.sockets.pool.get()), R"({"method":"stat","params":{"accettati":1,"hashrate":0,"inviati":2}})");
    run.counters.worker_hashes(0) = 96;  // 96 hashes over 0.4 s of nominal period
    EXPECT_EQ(read_line(run.sockets.pool.get()), R"({"method":"stat","params":{"accettati":1,"hashrate":240,"inviati":2}})");
    run.link->board.publish(std::make_shared<const PoolJob>(PoolJob{"j", nullptr, {}, {}, 4711}));
    // No hash was added since the previous report, so the rate falls to 0, while the share counts
    // are running totals and stay.
    EXPECT_EQ(read_line(run.sockets.pool.get()), R"({"method":"stat","params":{"accettati":1,"hashrate":0,"inviati":2}})");
    run.stop();
    const std::vector<ReportFigures> reports = run.events.reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(shown(reports[0]), "[    0s]      0.0 H/s · share 1/2 · altezza -1");
    // Cuts off the 8 characters of the "[    0s]" part, whose seconds depend on real timing.
    EXPECT_EQ(shown(reports[1]).substr(8), "    240.0 H/s · share 1/2 · altezza -1");
    EXPECT_EQ(shown(reports[2]).substr(8), "      0.0 H/s · share 1/2 · altezza 4711");
}

// The counters run for the whole session; a connection reports what happened
// since it began, as if they had started again at 0.
TEST(Reporter, FiguresAreTheConnectionsOwn) {
    SocketPair sockets;
    MiningCounters counters(2);
    counters.worker_hashes(0) = 1000;
    counters.worker_hashes(1) = 500;
    count_shares(counters, 7, 6);
    Liveness liveness;
    RecordedEvents events;
    // The link takes its zero point here: 1500 hashes, 7 sent, 6 accepted. The 96 hashes added
    // next give 96 / 0.4 s = 240 H/s, and the shares give 9 - 7 = 2 sent and 7 - 6 = 1 accepted.
    auto link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    counters.worker_hashes(1) = 596;
    count_shares(counters, 2, 1);  // 9 sent, 7 accepted
    std::thread thread([&, l = link] { run_reporter(l, liveness, events, 400ms); });
    EXPECT_EQ(read_line(sockets.pool.get()), R"({"method":"stat","params":{"accettati":1,"hashrate":240,"inviati":2}})");
    link->board.request_stop();
    thread.join();
    const std::vector<ReportFigures> reports = events.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(shown(reports[0]).substr(8), "    240.0 H/s · share 1/2 · altezza -1");
}

TEST(Reporter, SendsTheStatisticsBeforeReportingTheStatus) {
    ReporterRun run;
    // Fill the socket so that the reporter's send blocks (no send time-out here).
    std::string filler(65536, 'x');
    while (::send(run.miner_fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    run.start(50ms);
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(run.events.reports().empty());  // still inside the send
    std::thread drain([&] {
        char buffer[65536];
        while (::recv(run.sockets.pool.get(), buffer, sizeof buffer, 0) > 0) {
        }
    });
    for (int i = 0; i < 100 && run.events.reports().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(run.events.reports().empty());
    EXPECT_EQ(run.events.reports()[0].sent, 0u);
    // The drain must still be reading here, or a send blocked on the full socket could hold up the
    // join.
    run.stop();
    run.link.reset();
    ::shutdown(run.sockets.pool.get(), SHUT_RDWR);
    drain.join();
}

TEST(Reporter, StopDuringAWaitEndsItAtOnceWithoutAReport) {
    ReporterRun run;
    run.start(30s);
    std::this_thread::sleep_for(50ms);
    const auto begin = std::chrono::steady_clock::now();
    run.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // not the rest of the 30 s period
    EXPECT_TRUE(run.events.reports().empty());
    // With the thread joined, this drops the last reference and closes the miner's end; without it
    // the recv below would block instead of returning 0.
    run.link.reset();
    char c;
    EXPECT_EQ(::recv(run.sockets.pool.get(), &c, 1, 0), 0);  // nothing was sent
}

}  // namespace

}  // namespace quenmar
