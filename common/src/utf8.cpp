/*
 * Checks and trims UTF-8 text by walking a view one character at a time. Each helper returns the
 * byte length of what it recognised, and 0 means no match, which ends the walk. Since a match has
 * at least one byte, every step shortens the view and the loops finish.
 */
#include "utf8.hpp"

#include <cstdint>

namespace quenmar {

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t extra = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = b0 & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (text.size() <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(text[k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused. E2 82 AC gives
    // 2, then 0x82, then 0x20AC, which passes and has length 3.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

namespace {

// Length in bytes of the White_Space character that starts at text[0], or 0.
std::size_t space_at_start(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;
    }
    if (text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 &&
            ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                            // U+2000..200A, 2028, 2029, 202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Length in bytes of the White_Space character that ends `text`, or 0.
std::size_t space_at_end(std::string_view text) {
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        // The match must fill the whole suffix: for "x a", the two-byte suffix " a" starts with a
        // space of length 1, not 2, so nothing is trimmed.
        if (space_at_start(text.substr(text.size() - len)) == len) return len;
    }
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

}  // namespace quenmar
