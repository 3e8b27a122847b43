#include "config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "cpu_list.hpp"
#include "cpu_priority.hpp"
#include "number.hpp"
#include "pool_address.hpp"
#include "pool_endpoint.hpp"
#include "processors.hpp"
#include "texts.hpp"
#include "topology.hpp"
#include "utf8.hpp"

namespace quenmar {

ParseEnvironment process_environment() {
    return ParseEnvironment{
        [](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [] { return available_processors(); },
        []() -> std::optional<std::uint64_t> {
            auto topology = read_topology();
            return topology ? threads_l3_holds(topology.value()) : std::nullopt;
        },
        [] { return allowed_cpus(); },
    };
}

std::string HttpEndpoint::text() const {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

namespace {

// "host:port" split at the last colon; an IPv6 host in brackets; the port in digits only.
std::optional<HttpEndpoint> parse_endpoint(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    if (!port_text.empty() && port_text[0] == '+') return std::nullopt;
    const auto port = parse_number(port_text);
    if (!port || *port == 0 || *port > 65535 || host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;
    }
    return HttpEndpoint{host, static_cast<std::uint16_t>(*port), std::nullopt};
}

// Addresses only this machine can reach: 127.0.0.0/8, ::1 and localhost.
bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string default_worker(const ParseEnvironment& environment) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (auto value = environment.variable(name); value && is_valid_utf8(*value)) return *value;
    }
    return "worker";
}

// An option that takes the next word as its value, and the text when that word
// is missing (a format naming the option; none: parse_transport_option says).
// parse_args and config_file_path both skip values by this one table, so a value
// such as "--config" is never an option to one and a value to the other.
// --benchmark is not here: its value is optional and only ever a number.
struct ValueOption {
    std::string_view name;
    const char* missing;
};

constexpr ValueOption value_options[] = {
    {"--pool", texts::pool_needs_value},
    {"--worker", texts::worker_needs_value},
    {"--address", texts::address_needs_value},
    {"--threads", texts::threads_needs_value},
    {"--backup-pool", texts::backup_pool_needs_value},
    {"--failback", texts::option_needs_number},
    {"--idle-timeout", texts::option_needs_number},
    {"--connect-timeout", texts::option_needs_number},
    {"--http", texts::http_needs_value},
    {"--cpu-priority", texts::cpu_priority_needs_value},
    {"--cpu-affinity", texts::cpu_affinity_needs_value},
    {"--config", texts::config_needs_value},
    {"--tls-ca", nullptr},
    {"--tls-fingerprint", nullptr},
    {"--proxy", nullptr},
};

const ValueOption* value_option(std::string_view arg) {
    for (const ValueOption& option : value_options) {
        if (option.name == arg) return &option;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> config_file_path(const std::vector<std::string>& args) {
    std::optional<std::string> path;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--config") {
            path = args[++i];
        } else if (value_option(args[i])) {
            ++i;
        }
    }
    return path;
}

Result<MinerConfig> parse_args(const std::vector<std::string>& args, const ParseEnvironment& environment,
                               std::size_t command_line_from, const std::string& file_named) {
    MinerConfig config;
    config.worker = default_worker(environment);
    config.threads = 0;
    bool threads_auto = false;
    std::optional<std::string> pool;
    // A repeatable option on the command line replaces the file's list rather than adding to it.
    bool backups_replaced = false, fingerprints_replaced = false;
    // Where the values checked after the loop were given.
    std::size_t pool_at = 0, backups_at = 0, http_at = 0, affinity_at = 0;
    // An error about the word at `at`: the file is named when the word came from it.
    const auto error_at = [&](std::size_t at, std::string text) {
        if (at >= command_line_from || file_named.empty()) return Error{std::move(text)};
        return Error{fmt::format(texts::config_file_error, file_named, text)};
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::size_t at = i;
        const std::string& arg = args[i];
        const bool has_next = i + 1 < args.size();
        // The branches below take their value unchecked: this has made sure it is there.
        if (const ValueOption* option = value_option(arg); option && option->missing && !has_next) {
            return error_at(at, fmt::format(fmt::runtime(option->missing), arg));
        }
        if (arg == "--pool") {
            pool = args[++i];
            pool_at = at;
        } else if (arg == "--worker") {
            config.worker = args[++i];
        } else if (arg == "--address") {
            config.address = args[++i];
        } else if (arg == "--threads") {
            threads_auto = args[++i] == "auto";
            auto number = threads_auto ? std::optional<std::uint64_t>(0) : parse_number(args[i]);
            if (!number) return error_at(at, texts::threads_not_a_number);
            config.threads = *number;
        } else if (arg == "--backup-pool") {
            if (i >= command_line_from && !backups_replaced) {
                config.backup_pools.clear();
                backups_replaced = true;
            }
            const std::string& value = args[++i];
            // Checked now rather than when the primary has failed three times, maybe days later.
            // (A tls:// one is checked with --pool's, below.)
            if (!value.starts_with(tls_scheme)) {
                auto parts = split_address(value);
                if (!parts || parts.value().host.empty()) {
                    return error_at(at, fmt::format(texts::backup_pool_invalid, value));
                }
            }
            config.backup_pools.push_back(value);
            backups_at = at;
        } else if (arg == "--failback" || arg == "--idle-timeout" || arg == "--connect-timeout") {
            auto number = parse_number(args[++i]);
            if (!number) return error_at(at, fmt::format(texts::option_not_a_number, arg));
            if (arg == "--failback") config.failback_secs = *number;
            if (arg == "--idle-timeout") config.idle_timeout_secs = *number;
            if (arg == "--connect-timeout") config.connect_timeout_secs = *number;
        } else if (arg == "--http") {
            const std::string& value = args[++i];
            auto endpoint = parse_endpoint(value);
            if (!endpoint) return error_at(at, fmt::format(texts::http_invalid, value));
            config.http = std::move(*endpoint);
            http_at = at;
        } else if (arg == "--cpu-priority") {
            const std::string& value = args[++i];
            auto number = parse_number(value);
            if (!number || *number > max_cpu_priority) {
                return error_at(at, fmt::format(texts::cpu_priority_invalid, value));
            }
            config.cpu_priority = static_cast<int>(*number);
        } else if (arg == "--cpu-affinity") {
            const std::string& value = args[++i];
            auto cpus = parse_cpu_list(value);
            if (!cpus) return error_at(at, fmt::format(texts::cpu_affinity_invalid, value));
            config.cpu_affinity = std::move(*cpus);
            affinity_at = at;
        } else if (arg == "--light") {
            config.full_mem = false;
        } else if (arg == "--large-pages") {
            config.large_pages = true;
        } else if (arg == "--benchmark") {
            config.benchmark_secs = 30;
            if (has_next) {
                if (auto number = parse_number(args[i + 1])) {
                    config.benchmark_secs = *number;
                    ++i;
                }
            }
        } else if (arg == "--config") {
            ++i;  // read by load_config before this parse
        } else {
            if (arg == "--tls-fingerprint" && i >= command_line_from && !fingerprints_replaced) {
                config.transport.fingerprints.clear();
                fingerprints_replaced = true;
            }
            auto taken = parse_transport_option(args, i, config.transport);
            if (!taken) return error_at(at, taken.error());
            if (!taken.value()) return error_at(at, fmt::format(texts::unknown_option, arg));
        }
    }

    if (config.benchmark_secs && config.http) return Error{texts::http_with_benchmark};
    if (!config.cpu_affinity.empty() && environment.cpus) {
        if (auto allowed = environment.cpus()) {
            for (const unsigned cpu : config.cpu_affinity) {
                if (std::find(allowed->begin(), allowed->end(), cpu) == allowed->end()) {
                    return error_at(affinity_at,
                                    fmt::format(texts::cpu_affinity_unavailable, cpu, fmt::join(*allowed, ",")));
                }
            }
        }
    }
    const std::uint64_t processors = environment.processors().value_or(1);
    const auto l3_threads = environment.l3_threads ? environment.l3_threads() : std::nullopt;
    if (threads_auto) config.threads = std::max<std::uint64_t>(1, std::min(processors, l3_threads.value_or(processors)));
    if (config.threads == 0 && !config.cpu_affinity.empty()) config.threads = config.cpu_affinity.size();
    if (config.threads == 0) config.threads = processors;
    // Past the processors the caches are not what limits the rate.
    if (l3_threads && *l3_threads < processors && config.threads > *l3_threads) config.l3_advice = l3_threads;
    if (config.http) {
        config.http->token = environment.variable("QUENMAR_HTTP_TOKEN");
        if (config.http->token && config.http->token->empty()) config.http->token.reset();
        if (!config.http->token && !is_loopback(config.http->host)) {
            return error_at(http_at, fmt::format(texts::http_not_loopback, config.http->text()));
        }
    }
    if (pool) {
        config.pool = *pool;
        // --pool first, on its own, so that an error is known to be about it or about a backup.
        if (auto checked = check_tls_pools(config.pool, {}); !checked) return error_at(pool_at, checked.error());
        if (auto checked = check_tls_pools(config.pool, config.backup_pools); !checked) {
            return error_at(backups_at, checked.error());
        }
    } else if (!config.benchmark_secs) {
        return Error{texts::missing_pool};
    }
    return config;
}

}  // namespace quenmar
