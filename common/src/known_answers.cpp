/*
 * Compares RandomX hashes, as lowercase hex, between a path under test and a reference: published
 * answers, another context, or a light cache of the same seed. The checks share the same steps:
 * get a context, create a VM on it, hash through hash_hex. A context or VM that cannot be made
 * ends as not_run, kept apart from a mismatch, so a lack of memory is not taken for a wrong hash.
 */
#include "known_answers.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

#include "randomx_vm.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Clears two bits and keeps the rest, so the JIT and AES choices under test stay as they were. The
// casts are there because the arithmetic is done on unsigned, not on the enum.
randomx_flags light_flags(randomx_flags flags) {
    const auto dropped = static_cast<unsigned>(RANDOMX_FLAG_FULL_MEM) | static_cast<unsigned>(RANDOMX_FLAG_LARGE_PAGES);
    return static_cast<randomx_flags>(static_cast<unsigned>(flags) & ~dropped);
}

// A light context of `key` on exactly `flags`: RandomxContext::build would
// take randomx_get_flags() instead.
Result<std::shared_ptr<const RandomxContext>> light_context(std::span<const std::uint8_t> key, randomx_flags flags,
                                                           const RandomxAllocator& allocator = {}) {
    // The handle owns the cache from here, so an early return frees it; at the end it moves into
    // the context.
    CacheHandle cache(allocator.alloc_cache(flags));
    if (!cache) return Error{texts::cache_alloc_failed};
    static const std::uint8_t empty_key = 0;
    // The cache must be filled from the key before a VM hashes on it. An empty key's data() may be
    // null, so a real address is passed with size zero.
    randomx_init_cache(cache.get(), key.empty() ? &empty_key : key.data(), key.size());
    return std::shared_ptr<const RandomxContext>(
        std::make_shared<const RandomxContext>(Bytes(key.begin(), key.end()), std::move(cache), flags));
}

// Two digits per byte, zero padded: 0x0a gives "0a". Without the padding the text would not line
// up with the 64-digit answers.
std::string hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

std::string hash_hex(const RandomxVm& vm, std::string_view input) {
    std::uint8_t hash[RANDOMX_HASH_SIZE];
    randomx_calculate_hash(vm.get(), input.data(), input.size(), hash);
    return hex(hash);
}

HashCheck mismatch(std::string_view expected, std::string_view obtained) {
    return {CheckOutcome::differs, fmt::format(texts::randomx_check_failed, expected, obtained)};
}

HashCheck not_run(std::string text) { return {CheckOutcome::not_run, std::move(text)}; }

}  // namespace

HashCheck check_known_answers(randomx_flags flags, std::string_view key, std::span<const KnownAnswer> answers,
                              const RandomxAllocator& allocator) {
    const auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    auto context = light_context({key_bytes, key.size()}, light_flags(flags), allocator);
    if (!context) return not_run(context.error());
    auto vm = RandomxVm::create(std::move(context.value()));
    if (!vm) return not_run(vm.error());
    for (const KnownAnswer& answer : answers) {
        const std::string obtained = hash_hex(vm.value(), answer.input);
        if (obtained != answer.hash) return mismatch(answer.hash, obtained);
    }
    // A default HashCheck means agrees, which is also the result for an empty list of answers.
    return {};
}

HashCheck check_same_hash(std::shared_ptr<const RandomxContext> expected,
                          std::shared_ptr<const RandomxContext> obtained, std::string_view input) {
    auto expected_vm = RandomxVm::create(std::move(expected));
    if (!expected_vm) return not_run(expected_vm.error());
    auto obtained_vm = RandomxVm::create(std::move(obtained));
    if (!obtained_vm) return not_run(obtained_vm.error());
    const std::string want = hash_hex(expected_vm.value(), input);
    const std::string got = hash_hex(obtained_vm.value(), input);
    if (want != got) return mismatch(want, got);
    return {};
}

HashCheck check_dataset(std::shared_ptr<const RandomxContext> full) {
    // The published hashes hold for reference_key only, while this context has its own seed. So
    // just the input is borrowed from the table, and the light VM computes the hash each dataset
    // must give.
    auto light = light_context(full->seed(), light_flags(full->flags()));
    if (!light) return not_run(light.error());
    auto light_vm = RandomxVm::create(std::move(light.value()));
    if (!light_vm) return not_run(light_vm.error());
    const std::string_view input = reference_answers[0].input;
    const std::string want = hash_hex(light_vm.value(), input);
    // Every node's dataset, when there is one per node.
    for (std::size_t node = 0; node < full->dataset_count(); ++node) {
        // The context pointer is copied, not moved, because the next node needs it again.
        auto vm = RandomxVm::create(full, randomx_create_vm, node);
        if (!vm) return not_run(vm.error());
        if (const std::string got = hash_hex(vm.value(), input); got != want) return mismatch(want, got);
    }
    return {};
}

}  // namespace quenmar
