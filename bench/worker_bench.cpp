// The pool workers' hashing loop against a bare RandomX first/next loop, in
// one process on one context, alternating rounds so that both see the same
// machine conditions.
//   worker_bench [--rounds R] [--secs S] [--threads N] [--light] [--large-pages] [--pin]
//   worker_bench --thp [--rounds R] [--secs S] [--threads N]
// --pin adds a third run per round with worker i pinned to processor i mod n.
// --thp builds two full-memory contexts, one asking for huge pages (with none
// reserved the dataset falls back to ordinary memory advised to transparent
// huge pages) and one plain, and alternates the workers between them.
// The workers hash one published job whose target no hash meets, on a link
// whose socket is a socketpair, exactly as in pool mode.

#include <pthread.h>
#include <randomx.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "console_events.hpp"
#include "job_board.hpp"
#include "nonce.hpp"
#include "pool_link.hpp"
#include "randomx.hpp"
#include "randomx_vm.hpp"
#include "unique_fd.hpp"
#include "worker.hpp"
#include "worker_positions.hpp"

using namespace quenmar;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 5;
    int secs = 10;
    std::uint64_t threads = 1;
    bool full_mem = true;
    bool large_pages = false;
    bool pin = false;
    bool thp = false;
};

// Hashes per second over about `secs`, after a one-second warm-up (VM
// creation, first hashes). Both loops count in steps of 32 hashes, so the
// window starts and ends when the count moves, not at arbitrary instants.
template <typename Counter>
double measure(int secs, Counter&& count) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto next_step = [&count] {
        const std::uint64_t from = count();
        std::uint64_t now;
        while ((now = count()) == from) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::make_pair(Clock::now(), now);
    };
    const auto [start, before] = next_step();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const auto [end, after] = next_step();
    return static_cast<double>(after - before) / std::chrono::duration<double>(end - start).count();
}

double run_miner_workers(const std::shared_ptr<const RandomxContext>& context, const Options& options,
                         bool pinned = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    UniqueFd pool_side(fds[1]);
    MiningCounters counters(static_cast<std::size_t>(options.threads));
    WorkerPositions positions;
    Liveness liveness;
    ConsoleEvents console;  // a failure (a VM refused) is printed, as in the miner
    const DatasetPlacement placement{};
    auto link = std::make_shared<PoolLink>(UniqueFd(fds[0]), counters);
    Header header{};
    Target target{};  // all zero: no hash meets it
    link->board.publish(std::make_shared<const PoolJob>(PoolJob{"bench", context, header, target, 0}));
    std::vector<std::thread> workers;
    for (std::uint64_t i = 0; i < options.threads; ++i) {
        workers.emplace_back([link, i, n = options.threads, &positions, &liveness, &console, &placement] {
            Worker(link, i, n, {positions, liveness, console, placement}).run();
        });
        if (pinned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(static_cast<int>(i % std::thread::hardware_concurrency()), &set);
            pthread_setaffinity_np(workers.back().native_handle(), sizeof set, &set);
        }
    }
    const double rate = measure(options.secs, [&] { return counters.hashes(); });
    link->board.request_stop();
    for (auto& worker : workers) worker.join();
    return rate;
}

double run_bare_loop(const std::shared_ptr<const RandomxContext>& context, const Options& options) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<std::uint64_t>> counts(options.threads);
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < options.threads; ++i) {
        threads.emplace_back([&, i] {
            auto created = RandomxVm::create(context);
            if (!created) std::abort();
            randomx_vm* const vm = created.value().get();
            Header input{};
            std::uint32_t nonce = slice_start(i, options.threads);
            std::uint8_t hash[RANDOMX_HASH_SIZE];
            write_nonce(input, ++nonce);
            randomx_calculate_hash_first(vm, input.data(), input.size());
            std::uint64_t local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                write_nonce(input, ++nonce);
                randomx_calculate_hash_next(vm, input.data(), input.size(), hash);
                if (++local % 32 == 0) counts[i].store(local, std::memory_order_relaxed);
            }
        });
    }
    const double rate = measure(options.secs, [&] {
        std::uint64_t total = 0;
        for (auto& count : counts) total += count.load(std::memory_order_relaxed);
        return total;
    });
    stop = true;
    for (auto& thread : threads) thread.join();
    return rate;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians and bests of run `x` against the reference `ref`, with the per-round
// ratios x / ref. The host only ever slows runs down, so the best runs are the
// truest figures.
void print_summary(const char* ref_name, const std::vector<double>& ref, const char* x_name,
                   const std::vector<double>& x, const std::vector<double>& ratios) {
    const double best_ref = *std::max_element(ref.begin(), ref.end());
    const double best_x = *std::max_element(x.begin(), x.end());
    std::printf("median   %s %8.1f H/s  %s %8.1f H/s  ratio of medians %.3f  median ratio %.3f  (min %.3f, max %.3f)\n",
                ref_name, median(ref), x_name, median(x), median(x) / median(ref), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("best     %s %8.1f H/s  %s %8.1f H/s  ratio of bests %.3f\n", ref_name, best_ref, x_name, best_x,
                best_x / best_ref);
}

// Workers on a dataset in transparent huge pages against workers on ordinary
// pages, alternating which goes first so drift in the host hits both alike.
int compare_thp(const std::array<std::uint8_t, 32>& seed, const Options& options) {
    const auto build_start = Clock::now();
    auto advised = RandomxContext::build({.seed = seed, .full_mem = true, .large_pages = true}).context;
    auto plain = RandomxContext::build({.seed = seed, .full_mem = true}).context;
    if (!advised || !plain) {
        std::fprintf(stderr, "%s\n", (!advised ? advised.error() : plain.error()).c_str());
        return 1;
    }
    if (advised.value()->flags() & RANDOMX_FLAG_LARGE_PAGES) {
        std::fprintf(stderr, "huge pages are reserved: release them (tuning_cpu.sh --undo) to measure the fallback\n");
        return 1;
    }
    std::printf("threads %llu, %d rounds of %d s, two contexts built in %.1f s\n",
                static_cast<unsigned long long>(options.threads), options.rounds, options.secs,
                std::chrono::duration<double>(Clock::now() - build_start).count());
    std::vector<double> thp_rates, plain_rates, ratios;
    for (int round = 1; round <= options.rounds; ++round) {
        double thp_rate, plain_rate;
        if (round % 2) {
            thp_rate = run_miner_workers(advised.value(), options);
            plain_rate = run_miner_workers(plain.value(), options);
        } else {
            plain_rate = run_miner_workers(plain.value(), options);
            thp_rate = run_miner_workers(advised.value(), options);
        }
        thp_rates.push_back(thp_rate);
        plain_rates.push_back(plain_rate);
        ratios.push_back(thp_rate / plain_rate);
        std::printf("round %d  plain %8.1f H/s  thp %8.1f H/s  ratio %.3f\n", round, plain_rate, thp_rate,
                    ratios.back());
        std::fflush(stdout);
    }
    print_summary("plain", plain_rates, "thp", thp_rates, ratios);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rounds") options.rounds = next();
        else if (arg == "--secs") options.secs = next();
        else if (arg == "--threads") options.threads = static_cast<std::uint64_t>(next());
        else if (arg == "--light") options.full_mem = false;
        else if (arg == "--large-pages") options.large_pages = true;
        else if (arg == "--pin") options.pin = true;
        else if (arg == "--thp") options.thp = true;
        else {
            std::fprintf(stderr,
                         "usage: worker_bench [--rounds R] [--secs S] [--threads N] [--light] [--large-pages] [--pin]\n"
                         "       worker_bench --thp [--rounds R] [--secs S] [--threads N]\n");
            return 2;
        }
    }
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x54);  // the benchmark's seed
    if (options.thp) return compare_thp(seed, options);
    const auto build_start = Clock::now();
    auto built = RandomxContext::build({.seed = seed, .full_mem = options.full_mem, .large_pages = options.large_pages}).context;
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    std::printf("mode %s, threads %llu, %d rounds of %d s, context built in %.1f s\n",
                options.full_mem ? "full-memory" : "light", static_cast<unsigned long long>(options.threads),
                options.rounds, options.secs, std::chrono::duration<double>(Clock::now() - build_start).count());
    std::vector<double> bare, miner, ratios, pinned;
    for (int round = 1; round <= options.rounds; ++round) {
        bare.push_back(run_bare_loop(built.value(), options));
        miner.push_back(run_miner_workers(built.value(), options));
        ratios.push_back(miner.back() / bare.back());
        std::printf("round %d  bare %8.1f H/s  workers %8.1f H/s  ratio %.3f", round, bare.back(), miner.back(),
                    ratios.back());
        if (options.pin) {
            pinned.push_back(run_miner_workers(built.value(), options, true));
            std::printf("  pinned workers %8.1f H/s  pinned/unpinned %.3f", pinned.back(), pinned.back() / miner.back());
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (options.pin) {
        std::printf("median   pinned workers %8.1f H/s  pinned/unpinned of medians %.3f\n", median(pinned),
                    median(pinned) / median(miner));
    }
    print_summary("bare", bare, "workers", miner, ratios);
    return 0;
}
