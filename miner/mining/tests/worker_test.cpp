#include "worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nonce.hpp"
#include "mining_test_support.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

using namespace std::chrono_literals;

// Light contexts are built once for the whole file: about a second each.
const std::shared_ptr<const RandomxContext>& seed_a() {
    static auto context = light_context("seed A");
    return context;
}
const std::shared_ptr<const RandomxContext>& seed_b() {
    static auto context = light_context("seed B");
    return context;
}

Target all_ff() {
    Target target;
    target.fill(0xff);
    return target;
}

Header header_with(std::uint8_t fill) {
    Header header;
    header.fill(fill);
    return header;
}

std::shared_ptr<const PoolJob> make_job(std::string id, std::shared_ptr<const RandomxContext> context,
                                        Header header, Target target = all_ff()) {
    return std::make_shared<const PoolJob>(PoolJob{std::move(id), std::move(context), header, target, 1});
}

struct Submission {
    std::string job_id;
    std::uint32_t nonce;
};

// The next submit line, checked byte for byte against the message builder.
std::optional<Submission> next_submission(int fd) {
    auto line = read_line(fd);
    if (!line) return std::nullopt;
    auto json = Json::parse(*line);
    Submission s{json["params"]["job_id"], static_cast<std::uint32_t>(std::stoul(json["params"]["nonce"].get<std::string>(), nullptr, 16))};
    EXPECT_EQ(*line, compact_json(submit_message(s.job_id, s.nonce)));
    return s;
}

class Worker : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(seed_a(), nullptr);
        ASSERT_NE(seed_b(), nullptr);
        link = std::make_shared<PoolLink>(std::move(sockets.miner), counters);
    }
    void start(std::uint64_t index, std::uint64_t count, CreateVm create_vm = randomx_create_vm) {
        thread = std::thread([this, l = link, index, count, create_vm] {
            quenmar::Worker(l, index, count, {positions, liveness, events, placement, create_vm}).run();
        });
    }
    // Stops the worker and returns how long it took to end.
    std::chrono::milliseconds stop() {
        const auto begin = std::chrono::steady_clock::now();
        link->board.request_stop();
        if (thread.joinable()) thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    }
    void TearDown() override {
        // A blocked send would keep the worker from seeing stop: drain the pool side.
        std::thread drain([fd = sockets.pool.get()] {
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        });
        stop();
        link.reset();
        drain.join();
    }
    SocketPair sockets;
    MiningCounters counters{4};
    WorkerPositions positions;
    Liveness liveness;
    RecordedEvents events;
    const DatasetPlacement placement{};
    std::shared_ptr<PoolLink> link;
    std::thread thread;
};

TEST_F(Worker, SharesAreRealAndFollowEveryJob) {
    // The worker is already waiting when the job comes: it must adopt it once
    // and start at the first nonce of its slice, nonce 1.
    start(0, 1);
    std::this_thread::sleep_for(50ms);
    link->board.publish(make_job("j1", seed_a(), header_with(0x11)));
    // One worker of one starts at 0: nonces 1, 2, 3 in order, each a real share.
    for (std::uint32_t expected = 1; expected <= 3; ++expected) {
        auto s = next_submission(sockets.pool.get());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->job_id, "j1");
        EXPECT_EQ(s->nonce, expected);
        EXPECT_TRUE(meets_target(hash_with_nonce(seed_a(), header_with(0x11), s->nonce).data(), all_ff()));
    }

    // Same seed: the pipeline restarts on the new header, the job id follows.
    Target target = all_ff();
    target[0] = 0x7f;  // about half the hashes
    link->board.publish(make_job("j2", seed_a(), header_with(0x22), target));
    std::optional<Submission> s;
    do {
        s = next_submission(sockets.pool.get());
        ASSERT_TRUE(s);
    } while (s->job_id == "j1");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s->job_id, "j2");
        EXPECT_TRUE(meets_target(hash_with_nonce(seed_a(), header_with(0x22), s->nonce).data(), target));
        s = next_submission(sockets.pool.get());
        ASSERT_TRUE(s);
    }

    // Another seed: a new VM. With a target that only one hash in eight
    // meets, every share must meet it under the new seed: a worker that kept
    // the old seed's VM would submit nonces that mostly fail it.
    Target selective = all_ff();
    selective[0] = 0x1f;
    link->board.publish(make_job("j3", seed_b(), header_with(0x33), selective));
    do {
        s = next_submission(sockets.pool.get());
        ASSERT_TRUE(s);
    } while (s->job_id != "j3");
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s->job_id, "j3");
        EXPECT_TRUE(meets_target(hash_with_nonce(seed_b(), header_with(0x33), s->nonce).data(), selective))
            << "share " << s->nonce << " does not meet the target under seed B";
        s = next_submission(sockets.pool.get());
        ASSERT_TRUE(s);
    }
}

TEST_F(Worker, FourthOfFourStartsInItsSlice) {
    link->board.publish(make_job("j", seed_a(), header_with(0)));
    start(3, 4);
    EXPECT_EQ(next_submission(sockets.pool.get())->nonce, 0xC0000001u);
    EXPECT_EQ(next_submission(sockets.pool.get())->nonce, 0xC0000002u);
}

TEST_F(Worker, StopWhileHashingCountsEveryCompletedHash) {
    start(0, 1);
    link->board.publish(make_job("j", seed_a(), header_with(0)));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(next_submission(sockets.pool.get()));
    // Every hash is counted as it completes, not in batches, so a report is
    // exact to the hash: the count trails the shares (each hash here is one,
    // counted before it is sent) by the hash in progress at most.
    const std::uint64_t hashes = counters.hashes();
    const std::uint64_t sent = counters.shares_sent();
    EXPECT_LE(sent - hashes, 2u) << sent << " shares sent, " << hashes << " hashes counted";
    const auto took = stop();
    EXPECT_LT(took, 2s);
    // Every completed hash met the all-0xff target, so each was counted as a share.
    EXPECT_EQ(counters.hashes(), counters.shares_sent());
    EXPECT_GE(counters.hashes(), 40u);
}

TEST_F(Worker, StopWhileIdleEndsWithinTheWait) {
    start(0, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(stop(), 600ms);
    EXPECT_EQ(counters.hashes(), 0u);
}

// No VM can be made from seed B's context.
randomx_vm* create_vm_refusing_seed_b(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset) {
    if (cache == seed_b()->cache()) return nullptr;
    return randomx_create_vm(flags, cache, dataset);
}

// Attempts on seed B's context, counted.
std::atomic<int> seed_b_attempts{0};
randomx_vm* create_vm_counting_refusals(randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset) {
    if (cache == seed_b()->cache()) seed_b_attempts.fetch_add(1);
    return create_vm_refusing_seed_b(flags, cache, dataset);
}

TEST_F(Worker, VmFailureRetriesEverySecondUntilAJobCanBeHashed) {
    seed_b_attempts = 0;
    start(3, 4, create_vm_counting_refusals);
    link->board.publish(make_job("bad", seed_b(), header_with(0)));
    std::this_thread::sleep_for(1500ms);
    // A second apart: at 0 s and 1 s, with room for a late sleep; a loaded
    // machine makes fewer attempts, never more.
    const int attempts = seed_b_attempts.load();
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 3) << "the worker retries without waiting";
    EXPECT_EQ(counters.hashes(), 0u);
    link->board.publish(make_job("good", seed_a(), header_with(0)));
    auto s = next_submission(sockets.pool.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->job_id, "good");
    const std::vector<Failure> failures = events.failures();
    ASSERT_GE(failures.size(), 2u);  // at least two attempts, a second apart
    for (const Failure& failure : failures) {
        const auto* retry = std::get_if<VmRetry>(&failure);
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->worker, 3u);
        EXPECT_EQ(retry->error, texts::vm_create_failed);
    }
}

TEST_F(Worker, StopDuringTheVmRetryWait) {
    start(0, 1, create_vm_refusing_seed_b);
    link->board.publish(make_job("bad", seed_b(), header_with(0)));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(stop(), 1500ms);
}

// A withdrawn job is let go at once, with the VM: nothing is left holding the
// context, which can then be freed before the next one is built.
TEST_F(Worker, WithdrawnJobReleasesItsContext) {
    auto context = light_context("withdrawn");
    ASSERT_NE(context, nullptr);
    const std::weak_ptr<const RandomxContext> watch = context;
    start(0, 1);
    link->board.publish(make_job("j", std::move(context), header_with(0x44)));
    ASSERT_TRUE(next_submission(sockets.pool.get()));
    link->board.withdraw();
    for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "the worker still holds the withdrawn job's context";
    const std::uint64_t hashes = counters.hashes();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(counters.hashes(), hashes + 32) << "still hashing without a job";
    EXPECT_EQ(link->board.current_height(), 1);  // the status line keeps the last height
}

// Reads submissions until `count` of `job_id` came; returns their last nonce.
std::uint32_t last_nonce_of(int fd, const std::string& job_id, int count) {
    std::uint32_t last = 0;
    for (int seen = 0; seen < count;) {
        auto s = next_submission(fd);
        if (!s) {
            ADD_FAILURE() << "no submission of " << job_id;
            return last;
        }
        if (s->job_id == job_id) {
            last = s->nonce;
            ++seen;
        }
    }
    return last;
}

// Jobs sent again on a later connection (after a reconnect or a failback) go
// on where the worker left each of them: no nonce, and so no share, is sent
// twice for a job, even when another job came in between.
TEST_F(Worker, JobsSentAgainOnALaterConnectionResume) {
    WorkerPositions& memory = positions;
    start(0, 1);
    const auto job_a = make_job("a", seed_a(), header_with(0x55));
    const auto job_b = make_job("b", seed_a(), header_with(0x66));
    link->board.publish(job_a);
    (void)last_nonce_of(sockets.pool.get(), "a", 5);
    link->board.publish(job_b);
    (void)last_nonce_of(sockets.pool.get(), "b", 20);
    stop();
    const auto left_a = memory.position(0, *job_a);
    const auto left_b = memory.position(0, *job_b);
    ASSERT_TRUE(left_a && left_b);
    ASSERT_GE(*left_b, *left_a + 20);

    // A new connection: a new link, the same positions; the worker starts
    // again at its slice's start, and each job goes on from its own position.
    SocketPair second;
    auto second_link = std::make_shared<PoolLink>(std::move(second.miner), counters);
    std::thread worker([&] { quenmar::Worker(second_link, 0, 1, {memory, liveness, events, placement}).run(); });
    second_link->board.publish(job_a);
    auto s = next_submission(second.pool.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->job_id, "a");
    EXPECT_EQ(s->nonce, *left_a + 1) << "job a did not go on where it was left";
    second_link->board.publish(job_b);
    EXPECT_EQ(last_nonce_of(second.pool.get(), "b", 1), *left_b + 1) << "job b did not go on where it was left";
    second_link->board.request_stop();
    std::thread drain([fd = second.pool.get()] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    worker.join();
    second_link.reset();
    drain.join();
}

TEST(WorkerPositions, RemembersEachOfTheLastJobsByIdentity) {
    WorkerPositions positions;
    const auto context = seed_a();
    const auto job = [&](const std::string& id, std::uint8_t fill) { return *make_job(id, context, header_with(fill)); };
    positions.remember(0, job("j", 1), 10);
    positions.remember(1, job("j", 1), 20);
    EXPECT_EQ(positions.position(0, job("j", 1)), 10u);
    EXPECT_EQ(positions.position(1, job("j", 1)), 20u);
    EXPECT_EQ(positions.position(2, job("j", 1)), std::nullopt);
    EXPECT_EQ(positions.position(0, job("j", 2)), std::nullopt);  // same id, other header: another job
    EXPECT_EQ(positions.position(0, job("k", 1)), std::nullopt);
    // Another 63 jobs keep "j"; one more forgets it, unless it was left again meanwhile.
    for (int i = 0; i < 63; ++i) positions.remember(0, job("other" + std::to_string(i), 1), 1);
    EXPECT_EQ(positions.position(0, job("j", 1)), 10u);
    positions.remember(0, job("k", 1), 5);
    EXPECT_EQ(positions.position(0, job("j", 1)), std::nullopt);
    EXPECT_EQ(positions.position(0, job("other0", 1)), 1u);
    positions.remember(0, job("other0", 1), 7);  // left again: the most recent
    for (int i = 0; i < 63; ++i) positions.remember(0, job("more" + std::to_string(i), 1), 1);
    EXPECT_EQ(positions.position(0, job("other0", 1)), 7u);
    EXPECT_EQ(positions.position(0, job("other1", 1)), std::nullopt);
}

TEST(NonceSpace, SliceStarts) {
    EXPECT_EQ(slice_start(0, 1), 0u);
    EXPECT_EQ(slice_start(0, 0), 0u);
    EXPECT_EQ(slice_start(1, 4), 0x40000000u);
    EXPECT_EQ(slice_start(2, 4), 0x80000000u);
    EXPECT_EQ(slice_start(3, 4), 0xC0000000u);
    EXPECT_EQ(slice_start(1, 3), 0x55555555u);
    EXPECT_EQ(slice_start(2, 3), 0xAAAAAAAAu);
    EXPECT_EQ(slice_start(299, 300), 4280650543u);  // 299 * floor(2^32 / 300)
    EXPECT_EQ(next_nonce(0xffffffff), 0u);
    EXPECT_EQ(next_nonce(0x7fffffff), 0x80000000u);
}

TEST(NonceSpace, NonceGoesLittleEndianIntoBytes76To79) {
    Header header{};
    header.fill(0xee);
    write_nonce(header, 0x0000002a);
    EXPECT_EQ(header[75], 0xee);
    EXPECT_EQ(header[76], 0x2a);
    EXPECT_EQ(header[77], 0x00);
    EXPECT_EQ(header[79], 0x00);
    write_nonce(header, 0x1a2b3c4d);
    EXPECT_EQ(header[76], 0x4d);
    EXPECT_EQ(header[79], 0x1a);
}

TEST(MeetsTarget, ReversedHashAgainstTarget) {
    Target target{};
    target[0] = 0x00;
    target[1] = 0x10;
    std::array<std::uint8_t, 32> hash{};
    // The hash's last byte is compared with the target's first.
    struct Case {
        std::uint8_t hash31, hash30;
        bool share;
    };
    const Case cases[] = {
        {0x00, 0x10, true},   // equal in the first two bytes, rest zero on both sides: equality
        {0x00, 0x0f, true},
        {0x00, 0x11, false},  // greater in the first differing byte
        {0x01, 0x00, false},
    };
    for (const auto& c : cases) {
        hash.fill(0);
        hash[31] = c.hash31;
        hash[30] = c.hash30;
        EXPECT_EQ(meets_target(hash.data(), target), c.share) << int(c.hash31) << " " << int(c.hash30);
    }
    hash.fill(0);
    hash[0] = 1;  // least significant byte above the target's last byte
    EXPECT_FALSE(meets_target(hash.data(), Target{}));
    EXPECT_TRUE(meets_target(Target{}.data(), Target{}));
}

}  // namespace

}  // namespace quenmar
