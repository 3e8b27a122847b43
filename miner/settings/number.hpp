#pragma once
// The one form of a number on the command line.

#include <cstdint>
#include <optional>
#include <string>

namespace quenmar {

// An optional single "+", then one or more ASCII digits, fitting 64 bits unsigned.
std::optional<std::uint64_t> parse_number(const std::string& text);

}  // namespace quenmar
