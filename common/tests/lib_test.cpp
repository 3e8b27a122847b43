/*
 * Checks the decoding of hex text into bytes, and of 64 digits into 32 bytes in reverse order.
 * Both run tables of inputs in which a failure is expected by its exact error text, so the order
 * of the tests inside the decoder matters: outer white space goes first, then the length is
 * checked, then the digits. The 32-byte form reports the same errors and adds one for a wrong byte
 * count.
 */
#include "lib.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "texts.hpp"

namespace quenmar {

namespace {

struct HexCase {
    std::string text;
    std::string expected;  // hex of the bytes, or "!" followed by the error text
};

// The expected value of a case that fails with `text`.
std::string failure(std::string_view text) { return fmt::format("!{}", text); }

// High four bits first: 0xaf gives 10 and 15, so "af". Digits are lower case, so expected values
// must be too, even where the input has capitals.
std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

TEST(DecodeHex, TableOfTexts) {
    // These take two or three bytes each in UTF-8, so trimming has to recognise whole characters
    // rather than single bytes.
    const std::string nbsp = "\u00a0", ideographic = "\u3000", en_quad = "\u2000", nel = "\u0085";
    // Lengths in the errors count bytes after trimming: "abc " gives 3. "12 34" has 5 and fails on
    // length, while "12  34" has 6, passes that test and fails on the space itself.
    const HexCase cases[] = {
        {"", ""},
        {"   ", ""},
        {" 0aFF\n", "0aff"},
        {"\t\v\f\r0a", "0a"},
        {nbsp + "0a" + nbsp, "0a"},
        {ideographic + "0a" + ideographic, "0a"},
        {en_quad + nel + "ab" + "\u2029\u202f\u205f\u1680", "ab"},
        {"00ff7F80", "00ff7f80"},
        {"abc", failure(fmt::format(texts::odd_hex_length, 3))},
        {" abc", failure(fmt::format(texts::odd_hex_length, 3))},
        {"abc ", failure(fmt::format(texts::odd_hex_length, 3))},
        {"12 34", failure(fmt::format(texts::odd_hex_length, 5))},     // inner space counts, length test first
        {"12  34", failure(texts::not_hex_digit)},
        {"0x12", failure(texts::not_hex_digit)},
        {"\u00e9", failure(texts::not_hex_digit)},        // one two-byte character
        {"\u00e9" "1", failure(fmt::format(texts::odd_hex_length, 3))},
        {"zz", failure(texts::not_hex_digit)},
        {"g0", failure(texts::not_hex_digit)},
        {"0g", failure(texts::not_hex_digit)},
        {"\u200b" "00", failure(fmt::format(texts::odd_hex_length, 5))},  // zero-width space is not White_Space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        auto result = decode_hex(c.text);
        // "!" is no hex digit, so it cannot be mistaken for the start of expected bytes.
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(to_hex(result.value()), c.expected);
        }
    }
}

TEST(DecodeHex32, ReversesTheBytes) {
    std::string text;
    // Writes the bytes 00, 01 up to 1f; for i = 17 the digits are 1 and 1. The first digit is made
    // a string because adding two chars would give an int.
    for (int i = 0; i < 32; ++i) text += std::string(1, "0123456789abcdef"[i >> 4]) + "0123456789abcdef"[i & 15];
    auto result = decode_hex_32(text);
    ASSERT_TRUE(result.ok()) << result.error();
    // The last byte written, 1f, comes out first: index 0 holds 31 and index 31 holds 0.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(result.value()[i], 31 - i);
}

TEST(DecodeHex32, Errors) {
    // 62 digits are 31 whole bytes, so the byte count is at fault, while 63 fail earlier as an odd
    // length. 63 digits and an "x" make an even 64, which leaves the bad digit to report. Empty
    // text decodes to 0 bytes, which is an error here though not in decode_hex.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(62, 'a'), fmt::format(texts::not_32_bytes, 31)},
        {std::string(66, 'a'), fmt::format(texts::not_32_bytes, 33)},
        {"", fmt::format(texts::not_32_bytes, 0)},
        {std::string(63, 'a'), fmt::format(texts::odd_hex_length, 63)},
        {std::string(63, 'a') + "x", texts::not_hex_digit},
    };
    for (const auto& [text, error] : cases) {
        auto result = decode_hex_32(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error(), error);
    }
}

}  // namespace

}  // namespace quenmar
