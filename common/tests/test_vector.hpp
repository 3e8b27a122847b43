#pragma once
// RandomX's published test vector: key "test key 000", input "This is a test".

#include <randomx.h>

#include <string>
#include <vector>

#include "randomx.hpp"
#include "randomx_vm.hpp"

namespace quenmar {

inline const std::string test_vector_hash = "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f";

inline Bytes test_vector_key() {
    const std::string key = "test key 000";
    return Bytes(key.begin(), key.end());
}

// The hash of "This is a test" with a VM made from `context`, in hex.
inline std::string hash_test_input(std::shared_ptr<const RandomxContext> context) {
    auto vm = RandomxVm::create(std::move(context));
    if (!vm) return "no VM";
    const std::string input = "This is a test";
    unsigned char hash[RANDOMX_HASH_SIZE];
    randomx_calculate_hash(vm.value().get(), input.data(), input.size(), hash);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : hash) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

}  // namespace quenmar
