/*
 * Pins down which byte strings count as valid UTF-8 and which code points trimming removes, using
 * small literals at the boundary cases.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace quenmar {

TEST(Utf8, ValidAndInvalid) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("ascii"));
    EXPECT_TRUE(is_valid_utf8("perch\u00e9 \u2605 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("a\x80z"));            // stray continuation
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    // Trimming works at the ends only: the space between x and y stays, while the multi-byte
    // U+3000 and U+00A0 go with the ASCII ones.
    EXPECT_EQ(trim_white_space(" \t\r\n x y \u3000\u00a0"), "x y");
    EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // not White_Space
    EXPECT_EQ(trim_white_space("\u2028\u2029"), "");
    EXPECT_EQ(trim_white_space("x\u0085"), "x");
}

}  // namespace quenmar
