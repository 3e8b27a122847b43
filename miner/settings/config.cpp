/*
 * Turns the command line's words, with a configuration file's words placed before them, into one
 * checked MinerConfig or one error text. parse_args first walks the words in order and lets each
 * option's row apply its value to a ParsedOptions, so a later single value replaces an earlier
 * one. Only then come the checks that need the finished walk: CPUs, thread count, the status
 * endpoint's token and the pools' TLS. Word positions noted during the walk let these late errors
 * still name the file when their word came from it.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>

#include "cpu_list.hpp"
#include "number.hpp"
#include "option_table.hpp"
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

// Addresses only this machine can reach: 127.0.0.0/8, ::1 and localhost.
bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string default_worker(const ParseEnvironment& environment) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        // A value that is not valid UTF-8 is passed over for the next name, since every other text
        // in the configuration is UTF-8.
        if (auto value = environment.variable(name); value && is_valid_utf8(*value)) return *value;
    }
    return "worker";
}

}  // namespace

std::optional<std::string> config_file_path(const std::vector<std::string>& args) {
    std::optional<std::string> path;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        const OptionRow* option = find_option(args[i]);
        if (option && option->name == "--config") {
            path = args[++i];
        } else if (option && takes_next_word(*option)) {
            // Steps over this option's value, so that in "--worker --config" the second word is a
            // worker's name and not an option.
            ++i;
        }
    }
    return path;
}

Result<MinerConfig> parse_args(const std::vector<std::string>& args, const ParseEnvironment& environment,
                               std::size_t command_line_from, const std::string& file_named) {
    ParsedOptions parsed;
    MinerConfig& config = parsed.config;
    config.worker = default_worker(environment);
    config.threads = 0;
    // A repeatable option on the command line replaces the file's list rather than adding to it.
    std::vector<const OptionRow*> replaced;
    // An error about the word at `at`: the file is named when the word came from it.
    const auto error_at = [&](std::size_t at, std::string text) {
        // With the default command_line_from of 0 every word counts as the command line's.
        if (at >= command_line_from || file_named.empty()) return Error{std::move(text)};
        return Error{fmt::format(texts::config_file_error, file_named, text)};
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::size_t at = i;
        const std::string& arg = args[i];
        const OptionRow* option = find_option(arg);
        // The rows of --help and --version have no apply function, so here they are refused like
        // an unknown word.
        if (!option || !option->apply) return error_at(at, fmt::format(texts::unknown_option, arg));
        std::string value;
        if (takes_next_word(*option)) {
            if (i + 1 == args.size()) return error_at(at, fmt::format(fmt::runtime(option->missing), arg));
            value = args[++i];
        } else if (option->value == OptionValue::optional_number && i + 1 < args.size() &&
                   parse_number(args[i + 1])) {
            // The next word is taken only when it is a number: "--benchmark 60" uses both words,
            // "--benchmark --light" leaves --light for the next turn.
            value = args[++i];
        }
        // With a and b from the file and c and d from the command line, c clears the list and d
        // finds its row in `replaced`, which leaves c and d.
        if (option->clear && at >= command_line_from &&
            std::find(replaced.begin(), replaced.end(), option) == replaced.end()) {
            option->clear(config);
            replaced.push_back(option);
        }
        // Set before apply, which copies it for the options checked again after the walk.
        parsed.at = at;
        if (auto applied = option->apply(parsed, option->name, value); !applied) {
            return error_at(at, applied.error());
        }
    }

    if (config.benchmark_secs && config.http) return Error{texts::http_with_benchmark};
    if (!config.cpu_affinity.empty() && environment.cpus) {
        if (auto allowed = environment.cpus()) {
            for (const unsigned cpu : config.cpu_affinity) {
                if (std::find(allowed->begin(), allowed->end(), cpu) == allowed->end()) {
                    return error_at(parsed.affinity_at,
                                    fmt::format(texts::cpu_affinity_unavailable, cpu, fmt::join(*allowed, ",")));
                }
            }
        }
    }
    const std::uint64_t processors = environment.processors().value_or(1);
    const auto l3_threads = environment.l3_threads ? environment.l3_threads() : std::nullopt;
    // With 8 processors, caches that hold 6 threads give 6, caches that hold 16 give 8, and
    // unknown caches give 8. The result is at least 1, so the two fallbacks for 0 below leave it
    // alone.
    if (parsed.threads_auto) config.threads = std::max<std::uint64_t>(1, std::min(processors, l3_threads.value_or(processors)));
    // 0 stands for no count given: one thread per listed CPU, or else one per processor.
    if (config.threads == 0 && !config.cpu_affinity.empty()) config.threads = config.cpu_affinity.size();
    if (config.threads == 0) config.threads = processors;
    // Past the processors the caches are not what limits the rate.
    if (l3_threads && *l3_threads < processors && config.threads > *l3_threads) config.l3_advice = l3_threads;
    if (config.http) {
        config.http->token = environment.variable("QUENMAR_HTTP_TOKEN");
        // An empty variable counts as unset; otherwise it would pass the check below as a token.
        if (config.http->token && config.http->token->empty()) config.http->token.reset();
        if (!config.http->token && !is_loopback(config.http->host)) {
            return error_at(parsed.http_at, fmt::format(texts::http_not_loopback, config.http->text()));
        }
    }
    if (parsed.pool) {
        config.pool = *parsed.pool;
        // --pool first, on its own, so that an error is known to be about it or about a backup.
        if (auto checked = check_tls_pools(config.pool, {}); !checked) return error_at(parsed.pool_at, checked.error());
        if (auto checked = check_tls_pools(config.pool, config.backup_pools); !checked) {
            return error_at(parsed.backups_at, checked.error());
        }
    } else if (!config.benchmark_secs) {
        return Error{texts::missing_pool};
    }
    return config;
}

}  // namespace quenmar
