#pragma once
// UTF-8 text checks shared by the command line, the hex codec and the pool reader.

#include <cstddef>
#include <string_view>

namespace quenmar {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Length in bytes (1 to 4) of the well-formed UTF-8 character that starts
// `text`, or 0 when `text` is empty or does not start with one.
std::size_t utf8_sequence_length(std::string_view text);

// `text` without the characters of the Unicode White_Space property at both
// ends (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Whitespace inside stays. The result
// views `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace quenmar
