/*
 * Decodes hexadecimal text into bytes, in order or, for exactly 32 bytes, reversed. The 32-byte
 * form runs the general decoder first, so trimming and digit errors are the same in both, and the
 * length is checked last.
 */
#include "lib.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "texts.hpp"
#include "utf8.hpp"

namespace quenmar {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Bytes> decode_hex(std::string_view text) {
    const std::string_view digits = trim_white_space(text);
    if (digits.size() % 2 != 0) {
        return Error{fmt::format(texts::odd_hex_length, digits.size())};
    }
    Bytes out;
    out.reserve(digits.size() / 2);
    // Two digits make one byte, the high one first: "a3" gives 10 * 16 + 3 = 163. The even length
    // tested above keeps digits[i + 1] inside the text. A bad digit discards the bytes already
    // decoded.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_value(digits[i]);
        const int low = hex_value(digits[i + 1]);
        if (high < 0 || low < 0) return Error{texts::not_hex_digit};
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

Result<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text) {
    auto decoded = decode_hex(text);
    if (!decoded) return Error{decoded.error()};
    const Bytes& bytes = decoded.value();
    if (bytes.size() != 32) {
        return Error{fmt::format(texts::not_32_bytes, bytes.size())};
    }
    std::array<std::uint8_t, 32> out{};
    std::reverse_copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace quenmar
