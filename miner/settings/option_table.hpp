#pragma once
// Every option of the command line, once: its name, the value it takes, its
// key in --config's file, its "needs a value" error, whether a reload takes
// it, its help line and how it is applied to a MinerConfig. parse_args,
// config_file_path, the file's reader and --help all read this table.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"
#include "result.hpp"

namespace quenmar {

// What an option takes after its name, on the command line and in the file.
enum class OptionValue {
    none,             // a flag; true or false in the file (false: not given)
    number,           // the next word; an integer in the file
    text,             // the next word; a string in the file
    repeated_text,    // the next word, each time the option is given; a string or a list of strings in the file
    optional_number,  // the next word when it is a number, else nothing (--benchmark [S])
    info,             // --help, --version: answered before any parse (help.hpp); parse_args does not know them
};

// Whether an option's value can change in a running miner (SIGHUP rereads --config's file).
enum class Reload {
    next_connection,  // RunningSettings::take_connection_settings takes it
    restart,          // restart_only_changes reports it; the old value stays until a restart
    never,            // not in the file
};

// What parse_args builds while it reads the words, and what it checks after the last one.
struct ParsedOptions {
    MinerConfig config;
    std::optional<std::string> pool;  // --pool, checked after the words
    bool threads_auto = false;        // --threads auto: resolved after the words
    std::size_t at = 0;               // the index of the option being applied
    // Where the values checked after the words were last given.
    std::size_t pool_at = 0, backups_at = 0, http_at = 0, affinity_at = 0;
};

struct OptionRow {
    std::string_view name;  // "--pool"
    OptionValue value;
    std::string_view key;  // in --config's file; empty: the command line only
    // The error when the next word is missing (number, text, repeated_text):
    // a format given the option's name; nullptr for the other values.
    const char* missing;
    Reload reload;
    const char* help_value;  // the value as the help names it ("host:porta"); empty for none
    const char* help;        // the help line's text (texts.hpp)
    // Applies `value` (empty for a flag, and for an optional number not
    // given) to `parsed`, or returns the error text, the option unnamed by
    // the caller. Null for the info options.
    Status (*apply)(ParsedOptions& parsed, std::string_view name, const std::string& value);
    // For a repeatable option: empties its list, so that the command line's
    // replaces the file's. Null for the others.
    void (*clear)(MinerConfig& config) = nullptr;
};

// The options, in the order --help lists them.
std::span<const OptionRow> option_table();

// The row named `name` ("--pool"), or nullptr.
const OptionRow* find_option(std::string_view name);

// The row whose file key is `key` ("pool"), or nullptr.
const OptionRow* find_option_key(std::string_view key);

// Whether the option always takes the next word as its value.
bool takes_next_word(const OptionRow& option);

// --help's text: the usage lines, one line per row, the footer. Ends without a line feed.
std::string help_text();

}  // namespace quenmar
