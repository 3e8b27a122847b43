// Arbitrary text through the hex codec.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "lib.hpp"
#include "texts.hpp"
#include "utf8.hpp"

using namespace quenmar;

// The two decoders are held against each other: decode_hex_32 must agree with decode_hex on the
// bytes and on the error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t trimmed = trim_white_space(text).size();
    auto bytes = decode_hex(text);
    if (bytes.ok()) {
        fuzz_check(bytes.value().size() * 2 == trimmed, "half the trimmed length");
    } else if (trimmed % 2 == 1) {
        // The length is judged before the digits: three letters z must report length 3, not a bad
        // digit.
        fuzz_check(bytes.error() == fmt::format(texts::odd_hex_length, trimmed), "odd length first");
    } else {
        fuzz_check(bytes.error() == texts::not_hex_digit, "undocumented error: " + bytes.error());
    }
    auto reversed = decode_hex_32(text);
    if (reversed.ok()) {
        fuzz_check(bytes.ok() && bytes.value().size() == 32, "32 bytes only");
        // Walking back from rbegin() relies on the size check above: entry 0 must equal byte 31.
        fuzz_check(std::equal(reversed.value().begin(), reversed.value().end(), bytes.value().rbegin()), "reversed");
    } else if (bytes.ok()) {
        // Valid hex of the wrong length, such as 0aff, must name its 2 bytes.
        fuzz_check(reversed.error() == fmt::format(texts::not_32_bytes, bytes.value().size()), "length error");
    } else {
        fuzz_check(reversed.error() == bytes.error(), "the codec's own error");
    }
    return 0;
}
