/*
 * Measures how many RandomX hashes per second the configured threads reach, with no pool involved.
 * run_benchmark builds one context and shares it among the threads; each thread makes its own VM
 * and hashes a zeroed header under a changing nonce until the stop flag is set. A thread adds its
 * count to the shared total after its loop, so the total is complete once the threads have been
 * joined.
 */
#include "benchmark.hpp"

#include <fmt/format.h>
#include <randomx.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "clock.hpp"
#include "console.hpp"
#include "nonce.hpp"
#include "randomx.hpp"
#include "thread_spawn.hpp"

namespace {

void benchmark_thread(std::shared_ptr<const RandomxContext> context, std::atomic<bool>& stop,
                      std::atomic<std::uint64_t>& hashes, std::uint64_t index) {
    randomx_vm* vm = randomx_create_vm(context->flags(), context->cache(), context->dataset());
    if (vm == nullptr) {
        print_err(fmt::format("[!!] thread {}: {}", index, "randomx_create_vm ha restituito NULL"));
        return;
    }
    // Thread starting points lie 2^24 nonces apart and are distinct for indexes 0 to 255. Thread 3
    // starts from 0x03000000 and, as the loop increments first, its first hash uses 0x03000001.
    auto nonce = static_cast<std::uint32_t>(index << 24);
    // Kept local so that threads do not contend for one atomic while hashing.
    std::uint64_t count = 0;
    Header input{};  // a job header's layout, every byte zero but the nonce
    std::array<std::uint8_t, RANDOMX_HASH_SIZE> output;
    // Per batch: 32 hashes, then one relaxed read of the stop flag.
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 32; ++k) {
            ++nonce;
            write_nonce(input, nonce);
            randomx_calculate_hash(vm, input.data(), input.size(), output.data());
        }
        count += 32;
    }
    hashes.fetch_add(count, std::memory_order_relaxed);
    randomx_destroy_vm(vm);
}

}  // namespace

int run_benchmark(const MinerConfig& config) {
    // The caller must have set benchmark_secs, since it is dereferenced here.
    const std::uint64_t secs = *config.benchmark_secs;
    print_out("== Benchmark RandomX ==");
    print_out(fmt::format("  thread  : {}", config.threads));
    print_out(fmt::format("  modo    : {}{}", config.full_mem ? "full-mem (~2 GB)" : "light (~256 MB)",
                          config.large_pages ? " + huge pages" : ""));
    print_out(fmt::format("  durata  : {}s", secs));
    print_out("");
    print_out_partial("  inizializzo RandomX… ");

    // A fixed seed, filled at compile time, gives successive runs the same work, so their rates
    // can be compared.
    static constexpr std::array<std::uint8_t, 32> seed = [] {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(0x54);
        return bytes;
    }();
    const auto build_start = MonotonicClock::now();
    auto built = RandomxContext::build(seed, config.full_mem, config.large_pages);
    if (!built) {
        print_out("");
        print_out("[!!] " + built.error());
        if (config.large_pages) print_out("     Prova senza --large-pages, o configurale (tuning_cpu.sh).");
        return 1;
    }
    print_out(fmt::format("{:.1f}s", seconds_between(build_start, MonotonicClock::now())));

    std::shared_ptr<const RandomxContext> context = std::move(built.value());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hashes{0};
    ThreadGroup threads;
    for (std::uint64_t i = 0; i < config.threads; ++i) {
        // The context is captured by value, but stop and hashes are locals captured by reference,
        // so the threads must be joined before this function returns.
        threads.spawn([context, &stop, &hashes, i] { benchmark_thread(context, stop, hashes, i); });
    }
    threads.release();

    const auto start = MonotonicClock::now();
    for (std::uint64_t s = 1; s <= secs; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        print_out_partial(fmt::format("\r  {}/{}s…    ", s, secs));
    }
    stop.store(true, std::memory_order_relaxed);
    // Joining comes before the clock and the total are read: a thread finishes its batch of 32
    // after the flag is set, and both that time and those hashes count.
    threads.join_all();
    const double elapsed = seconds_between(start, MonotonicClock::now());
    // For example, 12000 hashes in 10 s give 1200.0 H/s, or 300.0 per thread with 4 threads.
    const double rate = elapsed > 0 ? static_cast<double>(hashes.load()) / elapsed : 0.0;

    print_out("\r" + std::string(20, ' '));
    print_out("  ── RISULTATO ──");
    print_out(fmt::format("  {:.1f} H/s totali", rate));
    print_out(fmt::format("  {:.1f} H/s per thread", rate / static_cast<double>(config.threads)));
    print_out("");
    print_out("  Rilancia con --threads diverso e confronta il TOTALE.");
    print_out("  Il numero per-thread cala sempre aumentando i thread: quello");
    print_out("  che conta e' il totale.");
    return 0;
}
