#pragma once
// Root of the common library: the hexadecimal codec for the byte strings that
// the pool sends inside its JSON messages. Pure functions, callable from any
// thread.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quenmar {

using Bytes = std::vector<std::uint8_t>;

// Decodes hexadecimal text after trimming Unicode whitespace at both ends.
// Digits are 0-9, A-F and a-f; no prefix is accepted. Errors:
//   "hex di lunghezza dispari (L)"  the trimmed text has an odd length L in bytes
//                                   (tested before any digit);
//   "carattere non esadecimale"     a byte that is not a digit.
// An empty (or all-whitespace) text gives an empty byte string.
Result<Bytes> decode_hex(std::string_view text);

// Decodes exactly 32 bytes and returns them in reversed order (the first two
// digits of the text give the last byte). Errors: those of decode_hex, and
// "attesi 32 byte, trovati N" for a decoded length N other than 32.
Result<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text);

}  // namespace quenmar
