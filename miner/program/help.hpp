#pragma once
// --version: what it prints; whether the command line asks for --help or
// --version. --help's text is the option table's (option_table.hpp).

#include <optional>
#include <string>
#include <vector>

namespace quenmar {

enum class InfoRequest { help, version };

// The first "--help" or "--version" among `args`, wherever it stands (even
// where another option would take it as its value): either one wins over
// every other argument and every check, --config's file included.
std::optional<InfoRequest> info_request(const std::vector<std::string>& args);

// "quenmar-miner X.Y.Z", then a line with the compiler and the libraries.
std::string version_text();

}  // namespace quenmar
