// bare-randomx: the miner's benchmark hash loop written straight on the
// RandomX C API, as a reference to measure the miner against.
// Prints "key value" lines: init_seconds, hashes, seconds, rate (H/s).

#include <randomx.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The hashed input is 80 bytes, zero except for the nonce, which fills its last four bytes, 76 to
// 79.
constexpr std::size_t input_size = 80;
constexpr std::size_t nonce_at = 76;
// The stop flag and the shared counter are touched once per 32 hashes, which keeps their cost out
// of the loop. Reported counts are therefore multiples of 32, and a thread told to stop first
// finishes its batch.
constexpr int batch = 32;

struct Options {
    double secs = 10;
    unsigned threads = 1;
    bool light = false;
    // A request, not a requirement: main falls back to ordinary pages when the allocation fails.
    bool large_pages = false;
    bool pipeline = false;
    bool per_second = false;
};

// One slot per thread, on its own cache line so the sampler's reads and the
// other threads' writes never share a line with a hashing thread's.
struct alignas(64) Slot {
    std::atomic<std::uint64_t> hashes{0};
    // A plain double is enough: the thread writes it once before it ends, and main reads it only
    // after the join.
    double cpu_seconds = 0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "bare-randomx: %s\n"
                 "usage: bare-randomx [--secs S] [--threads N] [--light] [--large-pages]\n"
                 "                    [--loop hash|pipeline] [--per-second]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop does not parse the
        // value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--secs") {
            o.secs = std::atof(value().c_str());
            // Written as a negation so that NaN is refused too; text that is no number reads as 0
            // and is refused as well.
            if (!(o.secs > 0)) usage("--secs must be > 0");
        } else if (arg == "--threads") {
            const long n = std::atol(value().c_str());
            // Checked while still a long, so a negative or huge count cannot wrap in the cast to
            // unsigned.
            if (n < 1 || n > 4096) usage("--threads must be 1..4096");
            o.threads = static_cast<unsigned>(n);
        } else if (arg == "--light") {
            o.light = true;
        } else if (arg == "--full") {
            o.light = false;
        } else if (arg == "--large-pages") {
            o.large_pages = true;
        } else if (arg == "--loop") {
            const std::string v = value();
            if (v == "hash") o.pipeline = false;
            else if (v == "pipeline") o.pipeline = true;
            else usage("--loop is hash or pipeline");
        } else if (arg == "--per-second") {
            o.per_second = true;
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return o;
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// CPU time this thread got: below seconds x threads means the host held it back.
double thread_cpu_now() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void put_nonce(std::array<std::uint8_t, input_size>& input, std::uint32_t nonce) {
    // Lowest byte first: nonce 0x01020304 is stored as 04 03 02 01 at bytes 76 to 79.
    for (int b = 0; b < 4; ++b) input[nonce_at + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
}

// Runs on its own thread with its own VM, as a RandomX VM cannot be used by two threads at once.
// In full mode cache is null, in light mode dataset is null, and flags must say which one applies.
void hash_thread(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset, unsigned index,
                 bool pipeline, const std::atomic<bool>& stop, Slot& slot) {
    randomx_vm* vm = randomx_create_vm(flags, cache, dataset);
    if (vm == nullptr) {
        std::fprintf(stderr, "bare-randomx: thread %u: randomx_create_vm returned NULL\n", index);
        std::exit(1);
    }
    const double cpu_start = thread_cpu_now();
    // Thread 3, for example, starts from 0x03000000 and hashes 0x03000001 first, as the nonce is
    // raised before each use.
    auto nonce = static_cast<std::uint32_t>(index << 24);
    std::uint64_t count = 0;
    std::array<std::uint8_t, input_size> input{};
    std::array<std::uint8_t, RANDOMX_HASH_SIZE> output{};

    if (pipeline) {
        // Primes the pipeline; each _next then yields one finished hash.
        ++nonce;
        put_nonce(input, nonce);
        randomx_calculate_hash_first(vm, input.data(), input.size());
        while (!stop.load(std::memory_order_relaxed)) {
            for (int k = 0; k < batch; ++k) {
                ++nonce;
                put_nonce(input, nonce);
                // Finishes the hash of the previous input while starting this one, so output
                // belongs to nonce - 1 here.
                randomx_calculate_hash_next(vm, input.data(), input.size(), output.data());
            }
            count += batch;
            // Stores the running total; this thread is the only writer, so no atomic add is
            // needed. Relaxed order will do because no other data is handed over through the
            // counter.
            slot.hashes.store(count, std::memory_order_relaxed);
        }
        // Completes the hash still in flight, which is not added to the count.
        randomx_calculate_hash_last(vm, output.data());
    } else {
        while (!stop.load(std::memory_order_relaxed)) {
            for (int k = 0; k < batch; ++k) {
                ++nonce;
                put_nonce(input, nonce);
                randomx_calculate_hash(vm, input.data(), input.size(), output.data());
            }
            count += batch;
            slot.hashes.store(count, std::memory_order_relaxed);
        }
    }
    slot.cpu_seconds = thread_cpu_now() - cpu_start;
    randomx_destroy_vm(vm);
}

// While threads run, the slots are read one after another, so the sum is no exact snapshot; after
// the joins it is final.
std::uint64_t total(const std::vector<Slot>& slots) {
    std::uint64_t sum = 0;
    for (const Slot& s : slots) sum += s.hashes.load(std::memory_order_relaxed);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);

    std::array<std::uint8_t, 32> seed;
    seed.fill(0x54);

    randomx_flags base = randomx_get_flags();
    if (!opt.light) base = static_cast<randomx_flags>(base | RANDOMX_FLAG_FULL_MEM);
    // base stays without the large-page flag, ready for the fallbacks below.
    randomx_flags flags = opt.large_pages ? static_cast<randomx_flags>(base | RANDOMX_FLAG_LARGE_PAGES) : base;

    const auto init_start = Clock::now();
    randomx_cache* cache = randomx_alloc_cache(flags);
    if (cache == nullptr && (flags & RANDOMX_FLAG_LARGE_PAGES)) {
        std::fprintf(stderr, "bare-randomx: no huge pages for the cache, going on without\n");
        // Resetting flags, not just retrying, also makes the dataset and the VMs use ordinary
        // pages.
        flags = base;
        cache = randomx_alloc_cache(flags);
    }
    if (cache == nullptr) {
        std::fprintf(stderr, "bare-randomx: randomx_alloc_cache returned NULL\n");
        return 1;
    }
    randomx_init_cache(cache, seed.data(), seed.size());

    randomx_dataset* dataset = nullptr;
    if (!opt.light) {
        dataset = randomx_alloc_dataset(flags);
        if (dataset == nullptr && (flags & RANDOMX_FLAG_LARGE_PAGES)) {
            std::fprintf(stderr, "bare-randomx: no huge pages for the dataset, going on without\n");
            flags = base;
            dataset = randomx_alloc_dataset(flags);
        }
        if (dataset == nullptr) {
            std::fprintf(stderr, "bare-randomx: randomx_alloc_dataset returned NULL\n");
            return 1;
        }
        // Same split as the miner: contiguous ranges, the last takes the remainder.
        const unsigned long items = randomx_dataset_item_count();
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        const unsigned long fillers = online > 0 ? static_cast<unsigned long>(online) : 1;
        // Ten items over four fillers would give ranges of 2, 2, 2 and 4.
        const unsigned long each = items / fillers;
        std::vector<std::thread> fill;
        for (unsigned long i = 0; i < fillers; ++i) {
            const unsigned long start = i * each;
            const unsigned long count = i + 1 == fillers ? items - start : each;
            // Captured by copy, since start and count are gone once this iteration ends.
            fill.emplace_back([=] { randomx_init_dataset(dataset, cache, start, count); });
        }
        for (std::thread& t : fill) t.join();
        // Only the filling reads the cache in full mode, so it can go once every filler has
        // joined. The null pointer then goes to the VMs and prevents a second release at the end.
        randomx_release_cache(cache);
        cache = nullptr;
        std::printf("fill_threads %lu\n", fillers);
    }
    const double init_seconds = seconds(init_start, Clock::now());

    std::printf("mode %s\nloop %s\nthreads %u\nflags %d\nlarge_pages %d\ninit_seconds %.3f\n",
                opt.light ? "light" : "full", opt.pipeline ? "pipeline" : "hash", opt.threads,
                static_cast<int>(flags), (flags & RANDOMX_FLAG_LARGE_PAGES) ? 1 : 0, init_seconds);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    // Sized once and never resized, so the references given to the threads stay valid.
    std::vector<Slot> slots(opt.threads);
    std::vector<std::thread> workers;
    workers.reserve(opt.threads);
    for (unsigned i = 0; i < opt.threads; ++i) {
        workers.emplace_back(hash_thread, flags, cache, dataset, i, opt.pipeline, std::cref(stop),
                             std::ref(slots[i]));
    }
    const auto start = Clock::now();

    if (opt.per_second) {
        // Counters move per 32-hash batch, so light-mode ticks are coarse.
        std::uint64_t last = 0;
        auto last_at = start;
        const auto end = start + std::chrono::duration<double>(opt.secs);
        for (int k = 1;; ++k) {
            // Deadlines count from start, not from the last wake-up, so late wake-ups do not add
            // up.
            auto at = start + std::chrono::seconds(k);
            if (at > end) at = std::chrono::time_point_cast<Clock::duration>(end);
            std::this_thread::sleep_until(at);
            const auto now = Clock::now();
            const std::uint64_t sum = total(slots);
            // Divides by the time really passed, so a late or shortened tick still gives a rate
            // per second.
            std::printf("tick %d rate %.1f\n", k, static_cast<double>(sum - last) / seconds(last_at, now));
            std::fflush(stdout);
            last = sum;
            last_at = now;
            if (at >= end) break;
        }
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.secs));
    }
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : workers) t.join();
    // Read after the joins, so the time covers the final batches that the hash count includes.
    const double elapsed = seconds(start, Clock::now());

    const std::uint64_t hashes = total(slots);
    double cpu = 0;
    for (const Slot& s : slots) cpu += s.cpu_seconds;
    std::printf("hashes %llu\nseconds %.3f\nrate %.2f\nthread_cpu_seconds %.3f\n",
                static_cast<unsigned long long>(hashes), elapsed, elapsed > 0 ? hashes / elapsed : 0.0, cpu);

    // The VMs read this memory, so it is released only after every thread has destroyed its own
    // and joined.
    if (dataset != nullptr) randomx_release_dataset(dataset);
    if (cache != nullptr) randomx_release_cache(cache);
    return 0;
}
