/*
 * Measures the RandomX hash rate by hashing on the configured threads for a fixed time and
 * dividing the total by the time that really passed. The context is built for a fixed seed and its
 * hashes are checked first; then the workers start, sharing that context, a stop flag and one
 * total. Each worker counts privately and adds to the total once, after it sees the flag, so the
 * total is complete only when the threads have been joined.
 */
#include "benchmark.hpp"

#include <fmt/format.h>
#include <randomx.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "clock.hpp"
#include "console.hpp"
#include "console_events.hpp"
#include "known_answers.hpp"
#include "node_binding.hpp"
#include "numa_placement.hpp"
#include "nonce.hpp"
#include "randomx.hpp"
#include "randomx_vm.hpp"
#include "texts.hpp"
#include "thread_placement.hpp"
#include "thread_spawn.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// One worker: picks its node, creates its VM and hashes until `stop` is set. The references point
// to locals of run_benchmark, which joins the threads before it reports. Without a VM it prints
// the error and adds nothing, and the other workers carry on.
void benchmark_thread(std::shared_ptr<const RandomxContext> context, std::atomic<bool>& stop,
                      std::atomic<std::uint64_t>& hashes, std::uint64_t index, const DatasetPlacement& placement) {
    // An index into placement.nodes, not the system's node number. It stays 0 and nothing is bound
    // unless there are at least two nodes.
    std::size_t node = 0;
    if (placement.nodes.size() > 1) {
        node = node_of_thread(placement.nodes, index);
        // A refusal was said when the datasets were built.
        if (placement.binder) (void)placement.binder->bind_thread(placement.nodes[node]);
    }
    // `context` is given away here and must not be used afterwards.
    auto vm = RandomxVm::create(std::move(context), randomx_create_vm, node);
    if (!vm) {
        print_err(fmt::format(texts::benchmark_thread_no_vm, index, vm.error()));
        return;
    }
    randomx_vm* const machine = vm.value().get();
    // The index goes into the top byte, so the first 256 threads start 2^24 nonces apart: thread 0
    // at 0, thread 1 at 16777216. The increment comes before the hash, so the start value itself
    // is skipped.
    auto nonce = static_cast<std::uint32_t>(index << 24);
    std::uint64_t count = 0;
    Header input{};  // a job header's layout, every byte zero but the nonce
    std::array<std::uint8_t, RANDOMX_HASH_SIZE> output;
    // Per batch: 32 hashes, then one relaxed read of the stop flag.
    while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 32; ++k) {
            ++nonce;
            write_nonce(input, nonce);
            randomx_calculate_hash(machine, input.data(), input.size(), output.data());
        }
        // Counted in whole batches. A thread that is told to stop still finishes its 32 hashes,
        // and they are included.
        count += 32;
    }
    // Relaxed order is enough, because joining the thread makes the addition visible to the
    // reader.
    hashes.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

// Needs `benchmark_secs` to be set, as it is read without a test. The status is also 1 when the
// hashes fail their check. With 0 seconds the waiting loop is skipped and the workers are told to
// stop at once.
int run_benchmark(const MinerConfig& config) {
    const std::uint64_t secs = *config.benchmark_secs;
    print_out(texts::benchmark_title);
    print_out(fmt::format(texts::benchmark_threads, config.threads));
    if (config.l3_advice) print_out(fmt::format(texts::l3_advice, *config.l3_advice));
    print_out(fmt::format(texts::benchmark_mode, config.full_mem ? texts::benchmark_mode_full : texts::benchmark_mode_light,
                          config.large_pages ? texts::benchmark_mode_huge_pages : ""));
    print_out(fmt::format(texts::benchmark_duration, secs));
    const DatasetPlacement placement = numa_placement(config);
    // What the system refuses of the threads' placement is said once, as in pool mode.
    ConsoleEvents console;
    PlacementRefusals refusals;
    // Used by the dataset threads and later by the hashing threads, so both phases share one
    // record of refusals.
    auto tell = [&console, &refusals](const Placement& refused) { tell_placement(refusals, refused, console); };
    if (placement.nodes.size() > 1) print_out(fmt::format(texts::banner_numa, placement.nodes.size()));
    print_out("");
    print_out_partial(texts::benchmark_initialising);

    static constexpr std::array<std::uint8_t, 32> seed = [] {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(0x54);
        return bytes;
    }();
    const auto build_start = MonotonicClock::now();
    ContextBuild build = RandomxContext::build({.seed = seed,
                                                .full_mem = config.full_mem,
                                                .large_pages = config.large_pages,
                                                .placement = placement,
                                                .fill_thread_start = [&config, &tell] { tell(place_dataset_thread(config)); }});
    // Printed before the result is looked at, so a fallback is reported even when the build then
    // fails.
    for (const PagesFallback fallback : build.fallbacks) print_err(fallback_notice(fallback));
    if (build.binding_refused) print_err(fmt::format(texts::numa_binding_fallback, *build.binding_refused));
    auto& built = build.context;
    if (!built) {
        print_out("");
        print_out(fmt::format(texts::benchmark_failed, built.error()));
        if (config.large_pages) print_out(texts::benchmark_large_pages_advice);
        return 1;
    }
    print_out(fmt::format(texts::benchmark_build_time, seconds_between(build_start, MonotonicClock::now())));

    std::shared_ptr<const RandomxContext> context = std::move(built.value());
    // A rate is worth nothing if the hashes are wrong: the measured flags on
    // the published answers, and in full-memory mode the dataset against the
    // light path of the same seed. Silent when they agree.
    HashCheck checked = check_known_answers(context->flags());
    // Runs only if the first check agreed, so the text printed below belongs to the first mismatch
    // found. Light mode has no dataset to compare.
    if (checked.agrees() && context->full_mem()) checked = check_dataset(context);
    if (!checked.agrees()) {
        print_err(fmt::format(texts::benchmark_failed, checked.text));
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hashes{0};
    ThreadGroup threads;
    for (std::uint64_t i = 0; i < config.threads; ++i) {
        // `i` is captured by value because the loop goes on changing it, and each thread gets its
        // own share of the context. The rest is by reference and must outlive join_all.
        threads.spawn([context, &stop, &hashes, i, &placement, &config, &tell] {
            name_this_thread(fmt::format("hash-{}", i));
            tell(place_hashing_thread(config, i));
            benchmark_thread(context, stop, hashes, i, placement);
        });
    }
    threads.release();

    const auto start = MonotonicClock::now();
    for (std::uint64_t s = 1; s <= secs; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        print_out_partial(fmt::format(texts::benchmark_progress, s, secs));
    }
    stop.store(true, std::memory_order_relaxed);
    threads.join_all();
    // Read after the join, so the time covers the last batches too. Sleeps can overrun, hence the
    // measured time and not `secs`: 51000 hashes in 10.2 s are 5000 per second, not 5100.
    const double elapsed = seconds_between(start, MonotonicClock::now());
    const double rate = elapsed > 0 ? static_cast<double>(hashes.load()) / elapsed : 0.0;

    // The carriage return goes back over the progress line and the spaces blank its first 20
    // columns.
    print_out("\r" + std::string(20, ' '));
    print_out(texts::benchmark_result_title);
    print_out(fmt::format(texts::benchmark_total, rate));
    print_out(fmt::format(texts::benchmark_per_thread, rate / static_cast<double>(config.threads)));
    print_out("");
    print_out(texts::benchmark_advice_1);
    print_out(texts::benchmark_advice_2);
    print_out(texts::benchmark_advice_3);
    return 0;
}

}  // namespace quenmar
