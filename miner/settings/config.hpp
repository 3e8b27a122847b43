#pragma once
// The run configuration and the command-line parser.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "transport_options.hpp"

namespace quenmar {

// Where the status endpoint listens, and who may ask.
struct HttpEndpoint {
    std::string host;                  // as typed, without brackets
    std::uint16_t port = 0;
    std::optional<std::string> token;  // QUENMAR_HTTP_TOKEN: required of every request when set; never printed
    std::string text() const;          // "host:port", brackets around an IPv6 host
    bool operator==(const HttpEndpoint&) const = default;
};

// Built once by parse_args before any other thread exists; read-only afterwards.
struct MinerConfig {
    std::string pool;                             // "host:port" as typed; empty in benchmark mode
    std::string worker;                           // as typed, or from COMPUTERNAME / HOSTNAME
    std::uint64_t threads = 1;                    // hashing threads, at least 1
    // Set when `threads` is more than the L3 caches hold and they hold fewer
    // threads than there are processors: what they hold (the banner's advice).
    std::optional<std::uint64_t> l3_advice;
    bool full_mem = true;                         // false with --light
    bool large_pages = false;                     // true with --large-pages
    std::string address;                          // wallet address, may be empty
    std::optional<std::uint64_t> benchmark_secs;  // set by --benchmark
    std::vector<std::string> backup_pools;        // --backup-pool, in the order given, each of a valid form
    std::uint64_t failback_secs = 600;            // back to `pool` after this long on a backup; 0: never
    std::uint64_t idle_timeout_secs = 0;          // a silent pool is left after this long; 0: never
    std::uint64_t connect_timeout_secs = 10;      // per connect attempt, lookup included; 0: the system's own
    std::optional<HttpEndpoint> http;             // --http: the status endpoint (and pause, resume)
    TransportOptions transport;                   // --tls, --tls-ca, --tls-fingerprint, --proxy
    std::optional<int> cpu_priority;              // --cpu-priority 0..5; nothing: the process's own
    std::vector<unsigned> cpu_affinity;           // --cpu-affinity: hashing thread i on cpu_affinity[i % size]

    bool operator==(const MinerConfig&) const = default;
};

// What parse_args reads besides the arguments. Tests pass their own.
struct ParseEnvironment {
    // The value of an environment variable, or nothing when it is not set.
    std::function<std::optional<std::string>(const char* name)> variable;
    // The processors available to the process, or nothing when unknown.
    std::function<std::optional<std::uint64_t>()> processors;
    // How many hashing threads the L3 caches of those processors hold, or
    // nothing when unknown (also when this is empty).
    std::function<std::optional<std::uint64_t>()> l3_threads = {};
    // The CPUs the process may run on, or nothing when unknown (nothing is
    // checked then); unset: unknown.
    std::function<std::optional<std::vector<unsigned>>()> cpus = {};
};
ParseEnvironment process_environment();

// `args` without the program name, each valid UTF-8. Returns the configuration
// or one error text. "--threads auto": the threads the L3 caches hold, at most
// one per processor, at least 1 (the processors when the caches are unknown).
// Errors: "opzione sconosciuta: X", "--pool vuole host:porta",
// "--backup-pool vuole host:porta", "--backup-pool: indirizzo non valido: X"
// (an address connect_to_pool would refuse for its form, or an empty host;
// --pool's form is left to the connect), "--worker vuole un nome", "--address vuole
// un indirizzo qnm1...", "--threads vuole un numero", "--threads: numero non
// valido", "<option> vuole un numero" and "<option>: numero non valido" for
// --failback, --idle-timeout and --connect-timeout, "--http vuole host:porta",
// "--http: indirizzo non valido: X" (the port in digits only, 1-65535),
// "--cpu-priority vuole un livello da 0 a 5", "--cpu-priority: livello non
// valido (da 0 a 5): X", "--cpu-affinity vuole un elenco di CPU (es. 0,2,4-7)",
// "--cpu-affinity: elenco non valido: X", "--cpu-affinity: CPU N non
// disponibile per il processo (disponibili: 0,1)",
// "--http non e' disponibile con --benchmark", "--http X: fuori dal loopback
// serve QUENMAR_HTTP_TOKEN ..." (an address that is not loopback without the
// token), "manca --pool <host:porta>", "--config vuole un file" (the file
// itself is read by load_config, config_file.hpp), "--tls-ca vuole un file",
// "--tls-fingerprint vuole un'impronta SHA-256", "--proxy vuole host:porta",
// and the errors of check_tls_ca, parse_pin, parse_proxy and check_tls_pools.
// The options, their values and how each is applied: option_table.hpp.
// The words before `command_line_from` came from --config's file: the first
// --backup-pool or --tls-fingerprint at or after it drops the file's list.
// With `file_named` not empty, an error about a value that came from the file
// (its own check, or --cpu-affinity's CPUs, --http's token or a pool's tls://
// form) reads "--config <file_named>: <error>".
Result<MinerConfig> parse_args(const std::vector<std::string>& args,
                               const ParseEnvironment& environment = process_environment(),
                               std::size_t command_line_from = 0, const std::string& file_named = {});

// The value of the last --config in `args`, read where parse_args would read
// an option; nothing when there is none or it has no value.
std::optional<std::string> config_file_path(const std::vector<std::string>& args);

}  // namespace quenmar
