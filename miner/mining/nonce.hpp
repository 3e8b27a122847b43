#pragma once
// Where workers start in the 32-bit nonce space, how a nonce goes into the
// header, and when a hash is a share.

#include <cstdint>

#include "job.hpp"

namespace quenmar {

// Worker `index` of `count` starts at index * floor(2^32 / count), computed in
// 32 bits with wrap-around: so one worker starts at 0 (the quotient truncates
// to 0) and four start at 0, 0x40000000, 0x80000000, 0xC0000000. The counter
// is incremented before use, so the first nonce hashed is start + 1.
constexpr std::uint32_t slice_start(std::uint64_t index, std::uint64_t count) {
    const std::uint64_t size = (std::uint64_t{1} << 32) / (count == 0 ? 1 : count);
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(size) * static_cast<std::uint32_t>(index));
}

// The nonce after `nonce`, wrapping from 0xFFFFFFFF to 0.
constexpr std::uint32_t next_nonce(std::uint32_t nonce) { return nonce + 1; }

// Writes `nonce` little-endian into header bytes 76..79.
inline void write_nonce(Header& header, std::uint32_t nonce) {
    header[nonce_offset + 0] = static_cast<std::uint8_t>(nonce);
    header[nonce_offset + 1] = static_cast<std::uint8_t>(nonce >> 8);
    header[nonce_offset + 2] = static_cast<std::uint8_t>(nonce >> 16);
    header[nonce_offset + 3] = static_cast<std::uint8_t>(nonce >> 24);
}

// A hash is a share when, read as a little-endian 256-bit number, it does not
// exceed the big-endian target: its bytes reversed compare <= the target's.
inline bool meets_target(const std::uint8_t* hash, const Target& target) {
    for (std::size_t k = 0; k < target.size(); ++k) {
        const std::uint8_t h = hash[target.size() - 1 - k];
        if (h != target[k]) return h < target[k];
    }
    return true;
}

}  // namespace quenmar
