#pragma once
// Helpers of the tests of the mining library and above: the events recorded,
// shares counted as a run counts them, and a share's hash computed apart from
// the worker.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "job.hpp"
#include "miner_events.hpp"
#include "mining_counters.hpp"
#include "randomx.hpp"
#include "randomx_vm.hpp"
#include "test_support.hpp"

namespace quenmar {

// The events a test wants to see, recorded as they come from any thread.
class RecordedEvents final : public MinerEvents {
public:
    void report(const ReportFigures& figures) override {
        std::lock_guard lock(lock_);
        reports_.push_back(figures);
    }
    void failure(const Failure& failure) override {
        std::lock_guard lock(lock_);
        failures_.push_back(failure);
    }
    std::vector<ReportFigures> reports() const {
        std::lock_guard lock(lock_);
        return reports_;
    }
    std::vector<Failure> failures() const {
        std::lock_guard lock(lock_);
        return failures_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ReportFigures> reports_;  // guarded by lock_
    std::vector<Failure> failures_;       // guarded by lock_
};

// Counts `sent` shares and the pool's answers to some of them, as the workers
// and the connection do.
inline void count_shares(MiningCounters& counters, std::uint64_t sent, std::uint64_t accepted,
                         std::uint64_t rejected = 0) {
    for (std::uint64_t i = 0; i < sent; ++i) counters.count_sent();
    for (std::uint64_t i = 0; i < accepted; ++i) counters.count_answer(true);
    for (std::uint64_t i = 0; i < rejected; ++i) counters.count_answer(false);
}

// The hash of `header` with `nonce` at bytes 76..79, computed independently of the worker.
inline std::array<std::uint8_t, 32> hash_with_nonce(std::shared_ptr<const RandomxContext> context, Header header,
                                                    std::uint32_t nonce) {
    for (int b = 0; b < 4; ++b) header[76 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
    std::array<std::uint8_t, 32> hash{};
    auto vm = RandomxVm::create(std::move(context));
    if (vm) randomx_calculate_hash(vm.value().get(), header.data(), header.size(), hash.data());
    return hash;
}

}  // namespace quenmar
