// Arbitrary command lines (arguments split at NUL bytes) through the parser.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "texts.hpp"
#include "utf8.hpp"

using namespace quenmar;

// Parses the arguments once, then checks one of two outcomes: a config that holds its invariants,
// or an error whose text matches a known one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One empty argument exists from the start, so back() below is valid before the first NUL. The
    // bytes a, NUL, b give two arguments, and a trailing NUL leaves an empty last one.
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    // Without this, empty input would parse as one empty argument instead of none.
    if (size == 0) args.clear();
    for (const auto& arg : args) {
        if (!is_valid_utf8(arg)) return 0;  // the entry refuses these before parsing
    }
    // Fixed answers keep the host's own variables out of the result: HOSTNAME is set, any other
    // name is unset, and the number is 4.
    const ParseEnvironment environment{
        [](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HOSTNAME") return std::string("host");
            return std::nullopt;
        },
        [] { return std::optional<std::uint64_t>(4); },
    };
    auto config = parse_args(args, environment);
    if (config.ok()) {
        fuzz_check(config.value().threads >= 1, "at least one thread");
        // An empty pool passes in two cases: benchmark_secs is set, or --pool itself is among the
        // arguments, as in --pool followed by an empty argument.
        fuzz_check(config.value().benchmark_secs || !config.value().pool.empty() ||
                       std::find(args.begin(), args.end(), "--pool") != args.end(),
                   "pool mode needs --pool");
        return 0;
    }
    // Built at the first failing parse and kept for later inputs.
    static const std::set<std::string> errors = [] {
        std::set<std::string> all = {texts::pool_needs_value,        texts::worker_needs_value,
                                     texts::address_needs_value,     texts::threads_needs_value,
                                     texts::threads_not_a_number,    texts::missing_pool,
                                     texts::backup_pool_needs_value, texts::http_needs_value,
                                     texts::http_with_benchmark,     texts::tls_ca_needs_value,
                                     texts::fingerprint_needs_value, texts::proxy_needs_value,
                                     texts::proxy_invalid,           texts::cpu_priority_needs_value,
                                     texts::cpu_affinity_needs_value, texts::config_needs_value};
        for (const char* option : {"--failback", "--idle-timeout", "--connect-timeout"}) {
            all.insert(fmt::format(texts::option_needs_number, option));
            all.insert(fmt::format(texts::option_not_a_number, option));
        }
        return all;
    }();
    // The text before a format string's first placeholder.
    auto head = [](std::string_view format) { return std::string(format.substr(0, format.find('{'))); };
    // The text after its last placeholder.
    auto tail = [](std::string_view format) { return std::string(format.substr(format.rfind('}') + 1)); };
    const std::string& e = config.error();
    // Texts with variable parts are matched by what surrounds those parts. A format that opens
    // with a placeholder has an empty head, which every string starts with, so it can only be told
    // by its tail.
    fuzz_check(errors.count(e) == 1 || starts_with(e, head(texts::unknown_option)) ||
                   starts_with(e, head(texts::http_invalid)) || starts_with(e, head(texts::http_not_loopback)) ||
                   starts_with(e, head(texts::backup_pool_invalid)) || starts_with(e, head(texts::tls_ca_unreadable)) ||
                   starts_with(e, head(texts::fingerprint_invalid)) ||
                   starts_with(e, head(texts::fingerprint_pool_invalid)) ||
                   starts_with(e, head(texts::proxy_login_invalid)) || starts_with(e, head(texts::config_file_error)) ||
                   e.ends_with(tail(texts::tls_pool_needs_port)) ||
                   starts_with(e, head(texts::cpu_priority_invalid)) || starts_with(e, head(texts::cpu_affinity_invalid)) ||
                   starts_with(e, head(texts::cpu_affinity_unavailable)),
               "undocumented error: " + e);
    return 0;
}
