// How long a published job takes to reach every idle worker: from publish()
// until each worker's hash count moves, on a light context.
//   job_latency [--rounds R] [--workers N]
// Each round withdraws the job, waits until no worker hashes, lets a
// pseudo-random while pass (the same sequence every run, so that the
// publication falls anywhere in an idle worker's wait) and publishes a new
// job. The first round publishes to workers that never had one. A count moves
// after a worker's first two hashes (the pipeline's first hash comes out with
// the second), so the figures include that much hashing, which the rate
// printed beside them shows.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console_events.hpp"
#include "job_board.hpp"
#include "pool_link.hpp"
#include "randomx.hpp"
#include "unique_fd.hpp"
#include "worker.hpp"
#include "worker_positions.hpp"

using namespace quenmar;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr auto poll_step = std::chrono::microseconds(100);

std::vector<std::uint64_t> counts_of(const MiningCounters& counters) { return counters.hashes_per_worker(); }

// Returns once no count has moved for `quiet`.
void wait_until_idle(const MiningCounters& counters, std::chrono::milliseconds quiet) {
    auto last = counts_of(counters);
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto now = counts_of(counters);
        if (now != last) {
            last = std::move(now);
            since = Clock::now();
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 30;
    std::uint64_t workers = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rounds") rounds = next();
        else if (arg == "--workers") workers = static_cast<std::uint64_t>(next());
        else {
            std::fprintf(stderr, "usage: job_latency [--rounds R] [--workers N]\n");
            return 2;
        }
    }
    if (rounds < 1 || workers < 1) {
        std::fprintf(stderr, "usage: job_latency [--rounds R] [--workers N]\n");
        return 2;
    }
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x54);
    auto built = RandomxContext::build({.seed = seed}).context;
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    const std::shared_ptr<const RandomxContext> context = built.value();

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    UniqueFd pool_side(fds[1]);
    MiningCounters counters(static_cast<std::size_t>(workers));
    WorkerPositions positions;
    Liveness liveness;
    ConsoleEvents console;  // a VM refused is printed, as in the miner
    const DatasetPlacement placement{};
    auto link = std::make_shared<PoolLink>(UniqueFd(fds[0]), counters);
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < workers; ++i) {
        threads.emplace_back([link, i, workers, &positions, &liveness, &console, &placement] {
            Worker(link, i, workers, {positions, liveness, console, placement}).run();
        });
    }

    std::minstd_rand delays(27);  // the same sequence every run
    std::uniform_int_distribution<int> delay_ms(0, 250);
    std::vector<double> every, first;
    std::uint64_t hashed = 0;
    Clock::duration hashing{};
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) link->board.withdraw();
        wait_until_idle(counters, std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(delays)));
        Header header{};
        header[0] = static_cast<std::uint8_t>(round);
        header[1] = static_cast<std::uint8_t>(round >> 8);
        const Target target{};  // all zero: no hash meets it, nothing is sent
        const auto before = counts_of(counters);
        const auto start = Clock::now();
        link->board.publish(std::make_shared<const PoolJob>(PoolJob{"latency", context, header, target, round}));
        std::vector<bool> reached(workers, false);
        std::size_t waiting = workers;
        while (waiting > 0) {
            std::this_thread::sleep_for(poll_step);
            const auto now = counts_of(counters);
            for (std::size_t w = 0; w < workers; ++w) {
                if (reached[w] || now[w] == before[w]) continue;
                reached[w] = true;
                if (--waiting == workers - 1) first.push_back(Ms(Clock::now() - start).count());
            }
        }
        const auto reached_all = Clock::now();
        every.push_back(Ms(reached_all - start).count());
        // Half a second of hashing, for the rate the figures include.
        const auto counted = counters.hashes();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hashed += counters.hashes() - counted;
        hashing += Clock::now() - reached_all;
    }
    link->board.request_stop();
    for (auto& thread : threads) thread.join();

    const double rate = static_cast<double>(hashed) / std::chrono::duration<double>(hashing).count();
    std::printf("light mode, %llu workers, %d rounds; %.1f H/s in all while hashing (%.1f ms a hash per worker)\n",
                static_cast<unsigned long long>(workers), rounds, rate,
                1000.0 * static_cast<double>(workers) / rate);
    std::printf("publish -> every worker hashing: median %7.1f ms  max %7.1f ms\n", median(every),
                *std::max_element(every.begin(), every.end()));
    std::printf("publish -> first worker hashing: median %7.1f ms  max %7.1f ms\n", median(first),
                *std::max_element(first.begin(), first.end()));
    return 0;
}
