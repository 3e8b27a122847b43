/*
 * Keeps the options in one table, from which the command line's names, the file's keys and the
 * help text are all taken. A caller finds a row by name or key, learns from its value kind whether
 * the next word belongs to it, and calls its apply function with that word. The apply functions
 * store the value in the configuration inside ParsedOptions, many after checking it, or return an
 * error text. Some also copy parsed.at, the position of the current option, for checks that
 * parse_args can make only after the last word.
 */
#include "option_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "cpu_list.hpp"
#include "cpu_priority.hpp"
#include "number.hpp"
#include "pool_address.hpp"
#include "pool_endpoint.hpp"
#include "texts.hpp"
#include "transport_options.hpp"

namespace quenmar {

namespace {

// "host:port" split at the last colon; an IPv6 host in brackets; the port in digits only.
std::optional<HttpEndpoint> parse_endpoint(const std::string& text) {
    // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and
    // "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    // parse_number allows a leading "+", which a port may not have.
    if (!port_text.empty() && port_text[0] == '+') return std::nullopt;
    const auto port = parse_number(port_text);
    // The upper bound must hold before the cast to 16 bits below, which would turn 65537 into 1.
    // An empty port has already failed in parse_number.
    if (!port || *port == 0 || *port > 65535 || host.empty()) return std::nullopt;
    if (host.front() == '[') {
        // Fewer than 3 characters would leave nothing between the brackets, as in "[]".
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // A colon still left in the host means an IPv6 address without brackets. In "::1:8080"
        // nothing tells where the address ends and the port begins.
        return std::nullopt;
    }
    // The host is kept without brackets, and HttpEndpoint::text puts them back. The token stays
    // unset until parse_args reads it from the environment.
    return HttpEndpoint{host, static_cast<std::uint16_t>(*port), std::nullopt};
}

// Accepts any text. parsed.pool is optional so that parse_args can tell a --pool that was never
// given from one that was, and pool_at follows the last one given.
Status set_pool(ParsedOptions& parsed, std::string_view, const std::string& value) {
    parsed.pool = value;
    parsed.pool_at = parsed.at;
    return ok_status();
}

Status add_backup_pool(ParsedOptions& parsed, std::string_view, const std::string& value) {
    // Checked now rather than when the primary has failed three times, maybe days later.
    // (A tls:// one is checked with --pool's, after the words.)
    if (!value.starts_with(tls_scheme)) {
        auto parts = split_address(value);
        if (!parts || parts.value().host.empty()) return Error{fmt::format(texts::backup_pool_invalid, value)};
    }
    parsed.config.backup_pools.push_back(value);
    // One position is enough for the whole list. The first --backup-pool of the command line
    // clears those of the file, so the entries all come from the same source as the last one.
    parsed.backups_at = parsed.at;
    return ok_status();
}

void clear_backup_pools(MinerConfig& config) { config.backup_pools.clear(); }

// The field is a template argument, so each option gets a plain function of the signature the
// table needs. The text is stored unchecked.
template <std::string MinerConfig::*field>
Status set_text(ParsedOptions& parsed, std::string_view, const std::string& value) {
    parsed.config.*field = value;
    return ok_status();
}

// One body serves three options, so the error takes the option's name from the caller. 0 is stored
// like any other number; what it means is up to the field.
template <std::uint64_t MinerConfig::*field>
Status set_seconds(ParsedOptions& parsed, std::string_view name, const std::string& value) {
    auto number = parse_number(value);
    if (!number) return Error{fmt::format(texts::option_not_a_number, name)};
    parsed.config.*field = *number;
    return ok_status();
}

Status set_threads(ParsedOptions& parsed, std::string_view, const std::string& value) {
    // Assigned on every call, not only set to true, so that "--threads auto --threads 4" ends with
    // 4 and no automatic count. The file cannot say "auto", because its number keys take only
    // integers.
    parsed.threads_auto = value == "auto";
    // "auto" is stored as 0 together with the flag, and parse_args replaces it once the processors
    // and caches are known.
    auto number = parsed.threads_auto ? std::optional<std::uint64_t>(0) : parse_number(value);
    if (!number) return Error{texts::threads_not_a_number};
    parsed.config.threads = *number;
    return ok_status();
}

Status set_cpu_priority(ParsedOptions& parsed, std::string_view, const std::string& value) {
    auto number = parse_number(value);
    // The range is checked on the 64-bit number, before the cast to int. A negative level from the
    // file arrives as text such as "-1" and fails in parse_number, which knows no minus sign.
    if (!number || *number > max_cpu_priority) return Error{fmt::format(texts::cpu_priority_invalid, value)};
    parsed.config.cpu_priority = static_cast<int>(*number);
    return ok_status();
}

Status set_cpu_affinity(ParsedOptions& parsed, std::string_view, const std::string& value) {
    auto cpus = parse_cpu_list(value);
    if (!cpus) return Error{fmt::format(texts::cpu_affinity_invalid, value)};
    // Replaces the whole list: a second --cpu-affinity does not add to the first. Whether the
    // process may run on these CPUs is checked by parse_args after the walk.
    parsed.config.cpu_affinity = std::move(*cpus);
    parsed.affinity_at = parsed.at;
    return ok_status();
}

Status set_light(ParsedOptions& parsed, std::string_view, const std::string&) {
    parsed.config.full_mem = false;
    return ok_status();
}

Status set_large_pages(ParsedOptions& parsed, std::string_view, const std::string&) {
    parsed.config.large_pages = true;
    return ok_status();
}

Status set_http(ParsedOptions& parsed, std::string_view, const std::string& value) {
    auto endpoint = parse_endpoint(value);
    if (!endpoint) return Error{fmt::format(texts::http_invalid, value)};
    parsed.config.http = std::move(*endpoint);
    // Kept for the refusal of a host outside the loopback without a token, which can be decided
    // only after the walk.
    parsed.http_at = parsed.at;
    return ok_status();
}

Status set_tls(ParsedOptions& parsed, std::string_view, const std::string&) {
    parsed.config.transport.tls_for_all = true;
    return ok_status();
}

Status set_tls_ca(ParsedOptions& parsed, std::string_view, const std::string& value) {
    // Checked now, or every attempt would fail on it as if the pool were at fault.
    if (auto checked = check_tls_ca(value); !checked) return checked;
    parsed.config.transport.tls_ca = value;
    return ok_status();
}

Status add_fingerprint(ParsedOptions& parsed, std::string_view, const std::string& value) {
    auto pin = parse_pin(value);
    if (!pin) return Error{pin.error()};
    // Adds to the pins already given. Across the file and the command line, clear_fingerprints
    // first drops the file's, as for the backup pools.
    parsed.config.transport.fingerprints.push_back(std::move(pin.value()));
    return ok_status();
}

void clear_fingerprints(MinerConfig& config) { config.transport.fingerprints.clear(); }

Status set_proxy(ParsedOptions& parsed, std::string_view, const std::string& value) {
    auto proxy = parse_proxy(value);
    if (!proxy) return Error{proxy.error()};
    parsed.config.transport.proxy = std::move(proxy.value());
    return ok_status();
}

// Does nothing, but must be there: parse_args refuses a row without an apply function as an
// unknown option, and it still has to step over --config and its value.
Status skip_config(ParsedOptions&, std::string_view, const std::string&) {
    return ok_status();  // read by load_config before the parse
}

Status set_benchmark(ParsedOptions& parsed, std::string_view, const std::string& value) {
    // The value is empty when no number followed the option, and the run then lasts 30 seconds.
    parsed.config.benchmark_secs = value.empty() ? 30 : parse_number(value).value_or(30);
    return ok_status();
}

using enum OptionValue;
using enum Reload;

// The order of the rows is their order in the help. An empty key keeps an option out of the file.
// A row whose kind takes the next word needs a text for the missing value, because parse_args
// formats it without a null check. A repeatable option needs its clear function as the last entry,
// or the command line would add to the file's list.
constexpr OptionRow options[] = {
    {"--pool", text, "pool", texts::pool_needs_value, next_connection, "host:porta", texts::help_pool, set_pool},
    {"--backup-pool", repeated_text, "backup-pool", texts::backup_pool_needs_value, next_connection, "host:porta",
     texts::help_backup_pool, add_backup_pool, clear_backup_pools},
    {"--failback", number, "failback", texts::option_needs_number, next_connection, "S", texts::help_failback,
     set_seconds<&MinerConfig::failback_secs>},
    {"--worker", text, "worker", texts::worker_needs_value, next_connection, "nome", texts::help_worker,
     set_text<&MinerConfig::worker>},
    {"--address", text, "address", texts::address_needs_value, next_connection, "qnm1...", texts::help_address,
     set_text<&MinerConfig::address>},
    {"--threads", number, "threads", texts::threads_needs_value, restart, "N", texts::help_threads, set_threads},
    {"--cpu-priority", number, "cpu-priority", texts::cpu_priority_needs_value, restart, "N",
     texts::help_cpu_priority, set_cpu_priority},
    {"--cpu-affinity", text, "cpu-affinity", texts::cpu_affinity_needs_value, restart, "ELENCO",
     texts::help_cpu_affinity, set_cpu_affinity},
    {"--light", none, "light", nullptr, restart, "", texts::help_light, set_light},
    {"--large-pages", none, "large-pages", nullptr, restart, "", texts::help_large_pages, set_large_pages},
    {"--idle-timeout", number, "idle-timeout", texts::option_needs_number, next_connection, "S",
     texts::help_idle_timeout, set_seconds<&MinerConfig::idle_timeout_secs>},
    {"--connect-timeout", number, "connect-timeout", texts::option_needs_number, next_connection, "S",
     texts::help_connect_timeout, set_seconds<&MinerConfig::connect_timeout_secs>},
    {"--tls", none, "tls", nullptr, next_connection, "", texts::help_tls, set_tls},
    {"--tls-ca", text, "tls-ca", texts::tls_ca_needs_value, next_connection, "FILE", texts::help_tls_ca, set_tls_ca},
    {"--tls-fingerprint", repeated_text, "tls-fingerprint", texts::fingerprint_needs_value, next_connection, "IMPRONTA",
     texts::help_tls_fingerprint, add_fingerprint, clear_fingerprints},
    {"--proxy", text, "proxy", texts::proxy_needs_value, next_connection, "host:porta", texts::help_proxy,
     set_proxy},
    {"--http", text, "http", texts::http_needs_value, restart, "host:porta", texts::help_http, set_http},
    {"--config", text, "", texts::config_needs_value, never, "FILE", texts::help_config, skip_config},
    {"--benchmark", optional_number, "", nullptr, never, "[S]", texts::help_benchmark, set_benchmark},
    {"--help", info, "", nullptr, never, "", texts::help_help, nullptr},
    {"--version", info, "", nullptr, never, "", texts::help_version, nullptr},
};

}  // namespace

std::span<const OptionRow> option_table() { return options; }

// Matches the whole word, so "--pool=x" finds nothing. The row returned lives in the static table
// and is the same object for each lookup of a name, which lets parse_args compare rows by pointer.
const OptionRow* find_option(std::string_view name) {
    const auto row = std::find_if(std::begin(options), std::end(options),
                                  [&](const OptionRow& option) { return option.name == name; });
    return row == std::end(options) ? nullptr : &*row;
}

const OptionRow* find_option_key(std::string_view key) {
    // Without this, an empty key in the file would match the first row with no key, which is
    // --config.
    if (key.empty()) return nullptr;
    const auto row = std::find_if(std::begin(options), std::end(options),
                                  [&](const OptionRow& option) { return option.key == key; });
    return row == std::end(options) ? nullptr : &*row;
}

// optional_number is left out because its answer depends on what the next word is, which
// parse_args looks at itself. config_file_path relies on this function too, so that both step over
// the same values.
bool takes_next_word(const OptionRow& option) {
    return option.value == OptionValue::number || option.value == OptionValue::text ||
           option.value == OptionValue::repeated_text;
}

std::string help_text() {
    std::string help = fmt::format("{}\n{}\n\n", texts::usage_line, texts::help_benchmark_usage);
    for (const OptionRow& option : options) {
        // The first character is read without a null check, so a row without a value to show must
        // give "" and not nullptr. --failback is shown as "--failback S", --light as its name
        // alone.
        const std::string shown = *option.help_value == '\0'
                                      ? std::string(option.name)
                                      : fmt::format("{} {}", option.name, option.help_value);
        help += fmt::format(texts::help_option_line, shown, option.help);
        help += '\n';
    }
    return help + "\n" + texts::help_footer;
}

}  // namespace quenmar
