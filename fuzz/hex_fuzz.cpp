// Arbitrary text through the hex codec.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "lib.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t trimmed = trim_white_space(text).size();
    auto bytes = decode_hex(text);
    if (bytes.ok()) {
        fuzz_check(bytes.value().size() * 2 == trimmed, "half the trimmed length");
    } else if (trimmed % 2 == 1) {
        fuzz_check(bytes.error() == "hex di lunghezza dispari (" + std::to_string(trimmed) + ")", "odd length first");
    } else {
        fuzz_check(bytes.error() == "carattere non esadecimale", "undocumented error: " + bytes.error());
    }
    auto reversed = decode_hex_32(text);
    if (reversed.ok()) {
        fuzz_check(bytes.ok() && bytes.value().size() == 32, "32 bytes only");
        fuzz_check(std::equal(reversed.value().begin(), reversed.value().end(), bytes.value().rbegin()), "reversed");
    } else if (bytes.ok()) {
        fuzz_check(reversed.error() == "attesi 32 byte, trovati " + std::to_string(bytes.value().size()), "length error");
    } else {
        fuzz_check(reversed.error() == bytes.error(), "the codec's own error");
    }
    return 0;
}
