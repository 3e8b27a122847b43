#pragma once
// A job's fixed layout: the 80-byte header with its nonce at bytes 76..79,
// and the 32-byte share target.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenmar {

inline constexpr std::size_t header_size = 80;
inline constexpr std::size_t nonce_offset = 76;
using Header = std::array<std::uint8_t, header_size>;
using Target = std::array<std::uint8_t, 32>;  // big-endian 256-bit threshold

}  // namespace quenmar
