/*
 * Reads decimal text into a 64-bit unsigned number, giving nothing for any other form.
 */
#include "number.hpp"

namespace quenmar {

std::optional<std::uint64_t> parse_number(const std::string& text) {
    std::size_t i = text.size() > 0 && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap: 18446744073709551615 passes,
        // 18446744073709551616 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quenmar
