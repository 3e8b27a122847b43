#pragma once
// Text that came from outside (the pool) made safe for one console line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenmar {

// Longest outside text printed whole, in characters.
inline constexpr std::size_t printable_max_chars = 1000;

// `text` as it may be printed inside one console line: control characters
// (C0 but the tab, DEL, C1) become "\u00xx" with lowercase hex digits, and a
// byte that is not part of well-formed UTF-8 becomes "\xNN"; text past
// `max_chars` characters (a stray byte counts as one) is left out and replaced
// by "… [tagliati N caratteri]". A text without such characters and within
// the limit comes back unchanged. Pure; any thread.
std::string printable(std::string_view text, std::size_t max_chars = printable_max_chars);

}  // namespace quenmar
