#pragma once
// RandomX's published test vector: key "test key 000", input "This is a test".

#include <randomx.h>

#include <string>
#include <vector>

#include "randomx.hpp"

inline const std::string test_vector_hash = "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f";

inline Bytes test_vector_key() {
    const std::string key = "test key 000";
    return Bytes(key.begin(), key.end());
}

// The hash of "This is a test" with a VM made from `context`, in hex.
inline std::string hash_test_input(const RandomxContext& context) {
    randomx_vm* vm = randomx_create_vm(context.flags(), context.cache(), context.dataset());
    if (vm == nullptr) return "no VM";
    const std::string input = "This is a test";
    unsigned char hash[RANDOMX_HASH_SIZE];
    randomx_calculate_hash(vm, input.data(), input.size(), hash);
    randomx_destroy_vm(vm);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : hash) out += {digits[b >> 4], digits[b & 15]};
    return out;
}
