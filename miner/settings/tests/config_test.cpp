/*
 * Runs parse_args on lists of words and compares the outcome, a whole MinerConfig or an error
 * text, with what is expected. Variables, processor counts and L3 capacity come from a
 * ParseEnvironment of lambdas, so the test chooses them and not the machine. pool_config gives
 * what a bare --pool leads to under that environment, and the rows of the large table state how
 * they differ from it. The smaller tests vary the environment instead: the thread count, the
 * worker's name, and the token that lets the HTTP endpoint listen beyond loopback.
 */
#include "config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

#include "texts.hpp"

namespace quenmar {

namespace {

// The variables and the count are captured by value, so the lambdas stay valid after this call
// returns. The processor list is 0 to 5 whatever `cpus` says, and the affinity rows are checked
// against it. A test that cares about the L3 caches sets l3_threads on the result.
ParseEnvironment environment(std::map<std::string, std::string> variables, std::optional<std::uint64_t> cpus = 6) {
    return ParseEnvironment{
        [variables](const char* name) -> std::optional<std::string> {
            // An unset variable gives nullopt, while one set to an empty string gives that empty
            // string; the test of the worker's name depends on the difference.
            auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
        },
        [cpus] { return cpus; },
        {},
        []() -> std::optional<std::vector<unsigned>> { return std::vector<unsigned>{0, 1, 2, 3, 4, 5}; },
    };
}

// "worker" is the name used when no variable gives one, and 6 must stay equal to the default count
// of environment(). Fields not set here keep MinerConfig's defaults, so a comparison also shows
// that an option left alone stays at its default.
MinerConfig pool_config(std::string pool) {
    MinerConfig config;
    config.pool = std::move(pool);
    config.worker = "worker";
    config.threads = 6;
    return config;
}

// --threads auto, and the banner's advice when a count is more than the L3
// caches hold while they hold fewer threads than there are processors.
TEST(ParseArgs, ThreadsAndTheL3) {
    struct Case {
        std::vector<std::string> threads;      // the --threads option, if any
        std::optional<std::uint64_t> cpus;     // processors available
        std::optional<std::uint64_t> l3;       // threads the L3 caches hold
        std::uint64_t expected;
        std::optional<std::uint64_t> advice;
    };
    // auto gives the smaller of the two counts: 8 processors and room for 2 make 2. Advice needs
    // both a count above the capacity and a capacity below the processors: 3 threads with room for
    // 2 on 8 processors give advice 2, while 2 threads there do not exceed it. With 64 threads on
    // 2 processors and room for 2, the second condition fails, as 2 is not below 2.
    const Case cases[] = {
        {{"--threads", "auto"}, 8, 2, 2, std::nullopt},
        {{"--threads", "auto"}, 2, 8, 2, std::nullopt},    // at most one per processor
        {{"--threads", "auto"}, 4, std::nullopt, 4, std::nullopt},  // caches unknown: the processors
        {{"--threads", "auto"}, std::nullopt, std::nullopt, 1, std::nullopt},
        {{"--threads", "auto"}, 8, 1, 1, std::nullopt},
        {{}, 8, 2, 8, 2},                                  // the default is left alone, with the advice
        {{"--threads", "0"}, 8, 3, 8, 3},
        {{"--threads", "3"}, 8, 2, 3, 2},
        {{"--threads", "2"}, 8, 2, 2, std::nullopt},
        {{"--threads", "64"}, 2, 2, 64, std::nullopt},     // the caches hold one per processor: no advice
        {{"--threads", "64"}, 2, std::nullopt, 64, std::nullopt},
    };
    for (const Case& c : cases) {
        // The pool is there because a command line with neither --pool nor --benchmark ends in
        // missing_pool.
        std::vector<std::string> args{"--pool", "p:1"};
        args.insert(args.end(), c.threads.begin(), c.threads.end());
        ParseEnvironment env = environment({}, c.cpus);
        env.l3_threads = [l3 = c.l3] { return l3; };
        auto config = parse_args(args, env);
        ASSERT_TRUE(config.ok()) << config.error();
        EXPECT_EQ(config.value().threads, c.expected) << fmt::format("{}", fmt::join(args, " "));
        EXPECT_EQ(config.value().l3_advice, c.advice) << fmt::format("{}", fmt::join(args, " "));
    }
    // The word auto is matched with its case: "Auto" is read as a number and refused as one.
    EXPECT_EQ(parse_args({"--pool", "p:1", "--threads", "Auto"}, environment({})).error(), texts::threads_not_a_number);
}

// When `expected` is set, the configuration is compared and `error` is not looked at, which is why
// those rows leave it empty; otherwise `error` must match the message exactly.
struct ArgsCase {
    std::vector<std::string> args;
    std::optional<MinerConfig> expected;  // nothing: `error` expected
    std::string error;
};

// Which text each command line gives; the texts' wording itself is checked byte for
// byte against the binary by tests/e2e/test_cli.py, from the tests' own record.
TEST(ParseArgs, TableOfCommandLines) {
    // Takes the configuration by value, so `change` works on a copy and rows can build on one
    // another, as with(bench(10), ...) does.
    auto with = [](MinerConfig config, auto change) {
        change(config);
        return config;
    };
    // A benchmark needs no pool, so the pool stays empty, while the worker and the 6 threads are
    // still filled in as for mining.
    auto bench = [&](std::uint64_t secs) {
        return with(pool_config(""), [secs](MinerConfig& c) { c.benchmark_secs = secs; });
    };
    // An option that needs a value takes the next word whatever it looks like, so --pool --worker
    // makes the pool "--worker". --benchmark's number is optional: before --threads it stays at
    // 30, and abc is left to be refused as an unknown option. Numbers may have a plus and leading
    // zeros, so +007 is 7, and --threads goes up to UINT64_MAX; one more is refused. The affinity
    // 5,0-2 expands in the order given to 5,0,1,2, four entries and so four threads. Repeating
    // --pool or --worker keeps the last, while --backup-pool adds to a list.
    const ArgsCase cases[] = {
        {{}, std::nullopt, texts::missing_pool},
        {{"--pool", "p:1"}, pool_config("p:1"), ""},
        {{"--benchmark"}, bench(30), ""},
        {{"--benchmark", "10", "--pool", "p:1"},
         with(bench(10), [](MinerConfig& c) { c.pool = "p:1"; }), ""},
        {{"--benchmark", "--threads", "2"}, with(bench(30), [](MinerConfig& c) { c.threads = 2; }), ""},
        {{"--benchmark", "abc"}, std::nullopt, fmt::format(texts::unknown_option, "abc")},
        {{"--benchmark", "0"}, bench(0), ""},
        {{"--benchmark", "+007"}, bench(7), ""},
        {{"--pool", "p:1", "--threads", "0"}, pool_config("p:1"), ""},
        {{"--pool", "p:1", "--threads", "+4"}, with(pool_config("p:1"), [](MinerConfig& c) { c.threads = 4; }), ""},
        {{"--pool", "p:1", "--threads", "007"}, with(pool_config("p:1"), [](MinerConfig& c) { c.threads = 7; }), ""},
        {{"--pool", "p:1", "--threads", "18446744073709551615"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.threads = UINT64_MAX; }), ""},
        {{"--threads", "-4"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", "4x"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", ""}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", "+"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", " 4"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", "18446744073709551616"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads", "--light"}, std::nullopt, texts::threads_not_a_number},
        {{"--threads"}, std::nullopt, texts::threads_needs_value},
        // Priority and affinity: the affinity's length is the thread count unless --threads says.
        {{"--pool", "p:1", "--cpu-priority", "0"}, with(pool_config("p:1"), [](MinerConfig& c) { c.cpu_priority = 0; }), ""},
        {{"--pool", "p:1", "--cpu-priority", "5"}, with(pool_config("p:1"), [](MinerConfig& c) { c.cpu_priority = 5; }), ""},
        {{"--pool", "p:1", "--cpu-affinity", "5,0-2"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.cpu_affinity = {5, 0, 1, 2}; c.threads = 4; }), ""},
        {{"--pool", "p:1", "--cpu-affinity", "1", "--threads", "3"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.cpu_affinity = {1}; c.threads = 3; }), ""},
        {{"--pool", "p:1", "--cpu-priority"}, std::nullopt, texts::cpu_priority_needs_value},
        {{"--pool", "p:1", "--cpu-priority", "6"}, std::nullopt, fmt::format(texts::cpu_priority_invalid, "6")},
        {{"--pool", "p:1", "--cpu-priority", "-1"}, std::nullopt, fmt::format(texts::cpu_priority_invalid, "-1")},
        {{"--pool", "p:1", "--cpu-priority", "x"}, std::nullopt, fmt::format(texts::cpu_priority_invalid, "x")},
        {{"--pool", "p:1", "--cpu-affinity"}, std::nullopt, texts::cpu_affinity_needs_value},
        {{"--pool", "p:1", "--cpu-affinity", ""}, std::nullopt, fmt::format(texts::cpu_affinity_invalid, "")},
        {{"--pool", "p:1", "--cpu-affinity", "1,,2"}, std::nullopt, fmt::format(texts::cpu_affinity_invalid, "1,,2")},
        {{"--pool", "p:1", "--cpu-affinity", "3-1"}, std::nullopt, fmt::format(texts::cpu_affinity_invalid, "3-1")},
        {{"--pool", "p:1", "--cpu-affinity", "a"}, std::nullopt, fmt::format(texts::cpu_affinity_invalid, "a")},
        {{"--pool", "p:1", "--cpu-affinity", "+1"}, std::nullopt, fmt::format(texts::cpu_affinity_invalid, "+1")},
        {{"--pool", "p:1", "--cpu-affinity", "0,6"}, std::nullopt,
         fmt::format(texts::cpu_affinity_unavailable, 6, "0,1,2,3,4,5")},
        {{"--pool"}, std::nullopt, texts::pool_needs_value},
        {{"--pool", "p:1", "--worker"}, std::nullopt, texts::worker_needs_value},
        {{"--pool", "p:1", "--address"}, std::nullopt, texts::address_needs_value},
        {{"--pool", "--worker"}, pool_config("--worker"), ""},
        {{"--pool", "p:1", "--worker", "a", "--worker", "b"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.worker = "b"; }), ""},
        {{"--pool", "p:1", "--pool", "q:2", "--light", "--large-pages", "--address", "qnm1x"},
         with(pool_config("q:2"),
              [](MinerConfig& c) {
                  // --light is stored inverted: it clears full_mem, which is set by default.
                  c.full_mem = false;
                  c.large_pages = true;
                  c.address = "qnm1x";
              }),
         ""},
        {{"--pool", "p:1", "--backup-pool", "b:2", "--pool", "q:3", "--backup-pool", "c:4"},
         with(pool_config("q:3"), [](MinerConfig& c) { c.backup_pools = {"b:2", "c:4"}; }), ""},
        {{"--pool", "p:1", "--failback", "0", "--idle-timeout", "+90", "--connect-timeout", "0"},
         with(pool_config("p:1"),
              [](MinerConfig& c) {
                  // Zero is kept as a value of its own, not replaced by a default, and "+90" is
                  // read as 90.
                  c.failback_secs = 0;
                  c.idle_timeout_secs = 90;
                  c.connect_timeout_secs = 0;
              }),
         ""},
        {{"--pool", "p:1", "--backup-pool"}, std::nullopt, texts::backup_pool_needs_value},
        // A backup's form is checked at start, by the rules of the connect; --pool's is left to the connect.
        {{"--pool", "p:1", "--backup-pool", "nocolon"}, std::nullopt,
         fmt::format(texts::backup_pool_invalid, "nocolon")},
        {{"--pool", "p:1", "--backup-pool", ""}, std::nullopt, fmt::format(texts::backup_pool_invalid, "")},
        {{"--pool", "p:1", "--backup-pool", ":3333"}, std::nullopt, fmt::format(texts::backup_pool_invalid, ":3333")},
        {{"--pool", "p:1", "--backup-pool", "b:"}, std::nullopt, fmt::format(texts::backup_pool_invalid, "b:")},
        {{"--pool", "p:1", "--backup-pool", "b:65536"}, std::nullopt,
         fmt::format(texts::backup_pool_invalid, "b:65536")},
        {{"--pool", "p:1", "--backup-pool", "b:-1"}, std::nullopt, fmt::format(texts::backup_pool_invalid, "b:-1")},
        {{"--pool", "p:1", "--backup-pool", "[::1]"}, std::nullopt, fmt::format(texts::backup_pool_invalid, "[::1]")},
        {{"--pool", "p:1", "--backup-pool", "b:2", "--backup-pool", "x"}, std::nullopt,
         fmt::format(texts::backup_pool_invalid, "x")},
        {{"--pool", "p:1", "--backup-pool", "[::1]:0", "--backup-pool", "b:+65535"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.backup_pools = {"[::1]:0", "b:+65535"}; }), ""},
        {{"--pool", "nocolon"}, pool_config("nocolon"), ""},
        {{"--pool", ""}, pool_config(""), ""},
        {{"--pool", "p:1", "--failback"}, std::nullopt, fmt::format(texts::option_needs_number, "--failback")},
        {{"--pool", "p:1", "--failback", "10m"}, std::nullopt, fmt::format(texts::option_not_a_number, "--failback")},
        {{"--pool", "p:1", "--idle-timeout"}, std::nullopt, fmt::format(texts::option_needs_number, "--idle-timeout")},
        {{"--pool", "p:1", "--idle-timeout", "-1"}, std::nullopt,
         fmt::format(texts::option_not_a_number, "--idle-timeout")},
        {{"--pool", "p:1", "--connect-timeout"}, std::nullopt,
         fmt::format(texts::option_needs_number, "--connect-timeout")},
        {{"--pool", "p:1", "--http"}, std::nullopt, texts::http_needs_value},
        {{"--pool", "p:1", "--http", "8080"}, std::nullopt, fmt::format(texts::http_invalid, "8080")},
        {{"--pool", "p:1", "--http", "127.0.0.1:0"}, std::nullopt, fmt::format(texts::http_invalid, "127.0.0.1:0")},
        {{"--pool", "p:1", "--http", "::1:80"}, std::nullopt, fmt::format(texts::http_invalid, "::1:80")},
        // A port is digits only: the "+" of --threads and the other numbers is not taken.
        {{"--pool", "p:1", "--http", "127.0.0.1:+9100"}, std::nullopt,
         fmt::format(texts::http_invalid, "127.0.0.1:+9100")},
        {{"--pool", "p:1", "--http", "[::1]:+80"}, std::nullopt, fmt::format(texts::http_invalid, "[::1]:+80")},
        {{"--pool", "p:1", "--http", "127.0.0.1:"}, std::nullopt, fmt::format(texts::http_invalid, "127.0.0.1:")},
        {{"--pool", "p:1", "--http", "127.0.0.1:09100"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.http = HttpEndpoint{"127.0.0.1", 9100, std::nullopt}; }), ""},
        // The benchmark serves nothing: --http there is refused, not ignored.
        {{"--benchmark", "--http", "127.0.0.1:9100"}, std::nullopt, texts::http_with_benchmark},
        {{"--http", "0.0.0.0:9100", "--benchmark", "5"}, std::nullopt, texts::http_with_benchmark},
        {{"--pool", "p:1", "--http", "0.0.0.0:8080"}, std::nullopt,
         fmt::format(texts::http_not_loopback, "0.0.0.0:8080")},
        {{"--pool", "p:1", "--http", "[::]:8080"}, std::nullopt, fmt::format(texts::http_not_loopback, "[::]:8080")},
        // How pools are reached.
        {{"--pool", "tls://p:3334", "--backup-pool", "b:2", "--tls", "--tls-ca", "/etc/ssl/certs/ca-certificates.crt",
          "--proxy", "socks5://u:pw@[::1]:1080", "--tls-fingerprint", std::string(64, 'A'), "--tls-fingerprint",
          "0f:" + std::string(62, 'e')},
         with(pool_config("tls://p:3334"),
              [](MinerConfig& c) {
                  c.backup_pools = {"b:2"};
                  // --tls sets a flag and does not rewrite the addresses: the backup is stored
                  // without a scheme, and --pool keeps the one it was given.
                  c.transport.tls_for_all = true;
                  // The parse checks the file itself, so this row needs a readable bundle with a
                  // certificate at this path on the machine that runs the tests.
                  c.transport.tls_ca = "/etc/ssl/certs/ca-certificates.crt";
                  c.transport.proxy = ProxyAddress{"[::1]:1080", "u", "pw"};
                  // "0f:" and 62 times e make 64 digits once the colon is dropped: the byte 0x0f
                  // followed by 31 bytes of 0xee. fill has to come first, since it would overwrite
                  // the first byte.
                  Fingerprint second{};
                  second.fill(0xee);
                  second[0] = 0x0f;
                  // 64 capital A digits are 32 bytes of 0xaa, since hex digits are read in either
                  // case.
                  Fingerprint first{};
                  first.fill(0xaa);
                  // Pins keep the order of the command line. nullopt means that no pool was named,
                  // which makes the pin count for every pool.
                  c.transport.fingerprints = {{first, std::nullopt}, {second, std::nullopt}};
              }),
         ""},
        {{"--pool", "p:1", "--proxy", "127.0.0.1:9050"},
         with(pool_config("p:1"), [](MinerConfig& c) { c.transport.proxy = ProxyAddress{"127.0.0.1:9050", {}, {}}; }),
         ""},
        {{"--pool", "tls://p"}, std::nullopt, fmt::format(texts::tls_pool_needs_port, "--pool", "tls://p")},
        {{"--pool", "tls://p:x"}, std::nullopt, fmt::format(texts::tls_pool_needs_port, "--pool", "tls://p:x")},
        {{"--pool", "p:1", "--backup-pool", "tls://:3334"}, std::nullopt,
         fmt::format(texts::tls_pool_needs_port, "--backup-pool", "tls://:3334")},
        {{"--pool", "p:1", "--tls-fingerprint", std::string(63, 'a')}, std::nullopt,
         fmt::format(texts::fingerprint_invalid, std::string(63, 'a'))},
        {{"--pool", "p:1", "--tls-fingerprint"}, std::nullopt, texts::fingerprint_needs_value},
        {{"--pool", "p:1", "--tls-ca", "/nonexistent/ca.pem"}, std::nullopt,
         fmt::format(texts::tls_ca_unreadable, "/nonexistent/ca.pem", "No such file or directory (os error 2)")},
        {{"--pool", "p:1", "--tls-ca"}, std::nullopt, texts::tls_ca_needs_value},
        {{"--pool", "p:1", "--proxy", "127.0.0.1"}, std::nullopt, texts::proxy_invalid},
        {{"--pool", "p:1", "--proxy", "socks5://u@h:1"}, std::nullopt,
         fmt::format(texts::proxy_login_invalid, texts::proxy_password_missing)},
        {{"--pool", "p:1", "--proxy"}, std::nullopt, texts::proxy_needs_value},
        {{"--help"}, std::nullopt, fmt::format(texts::unknown_option, "--help")},
        {{"-h"}, std::nullopt, fmt::format(texts::unknown_option, "-h")},
        {{"--threads=4"}, std::nullopt, fmt::format(texts::unknown_option, "--threads=4")},
        {{"--LIGHT"}, std::nullopt, fmt::format(texts::unknown_option, "--LIGHT")},
        // The first error ends the scan.
        {{"--bogus", "--threads"}, std::nullopt, fmt::format(texts::unknown_option, "--bogus")},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Brackets keep an empty word or a leading space visible in a failure's output: the row
        // with " 4" shows as [--threads][ 4].
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        auto result = parse_args(c.args, environment({}));
        if (c.expected) {
            // An ASSERT leaves the whole test at the first row with the wrong kind of outcome,
            // before value() or error() is compared; the rows after it are not run.
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), *c.expected);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// The name is looked for in COMPUTERNAME, then in HOSTNAME, and falls back to "worker"; --worker
// goes before them all. A variable counts when it is set and holds valid UTF-8.
TEST(ParseArgs, WorkerNameFromTheEnvironment) {
    const std::vector<std::string> args{"--pool", "p:1"};
    auto worker = [&](std::map<std::string, std::string> vars) {
        return parse_args(args, environment(std::move(vars))).value().worker;
    };
    EXPECT_EQ(worker({}), "worker");
    EXPECT_EQ(worker({{"HOSTNAME", "host"}}), "host");
    EXPECT_EQ(worker({{"COMPUTERNAME", "pc"}, {"HOSTNAME", "host"}}), "pc");
    // Set but empty is still set: the empty name is used and HOSTNAME does not step in.
    EXPECT_EQ(worker({{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}}), "");
    // The byte 0xff does not occur in UTF-8, so this variable is passed over for the next one.
    EXPECT_EQ(worker({{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "host"}}), "host");
    // 0xc3 opens a two-byte sequence that is cut short here, so neither variable is usable and the
    // fallback applies.
    EXPECT_EQ(worker({{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "\xc3"}}), "worker");
    EXPECT_EQ(parse_args({"--pool", "p:1", "--worker", "w"}, environment({{"HOSTNAME", "host"}})).value().worker, "w");
}

// Loopback serves anyone on the machine; any other address needs the token,
// which then guards every address.
TEST(ParseArgs, HttpEndpoint) {
    auto http = [](std::vector<std::string> args, std::map<std::string, std::string> vars) {
        args.insert(args.begin(), {"--pool", "p:1"});
        return parse_args(args, environment(std::move(vars)));
    };
    // The second entry is there because the whole 127 block is loopback, not just its best-known
    // address. text() below has to give back each one as typed, brackets included.
    for (const char* loopback : {"127.0.0.1:8080", "127.1.2.3:9", "localhost:8080", "[::1]:8080"}) {
        auto parsed = http({"--http", loopback}, {});
        ASSERT_TRUE(parsed.ok()) << loopback << ": " << parsed.error();
        EXPECT_EQ(parsed.value().http->text(), loopback);
        EXPECT_FALSE(parsed.value().http->token);
    }
    // The wildcard address listens on every interface, so it is accepted only because the token is
    // set; the table holds the same address without a token and expects http_not_loopback.
    auto remote = http({"--http", "0.0.0.0:8080"}, {{"QUENMAR_HTTP_TOKEN", "s3cret"}});
    ASSERT_TRUE(remote.ok()) << remote.error();
    EXPECT_EQ(remote.value().http->host, "0.0.0.0");
    EXPECT_EQ(remote.value().http->port, 8080);
    EXPECT_EQ(remote.value().http->token, "s3cret");
    // On loopback the token is optional, but once set it is stored there too.
    EXPECT_EQ(http({"--http", "127.0.0.1:8080"}, {{"QUENMAR_HTTP_TOKEN", "t"}}).value().http->token, "t");
    EXPECT_FALSE(http({"--http", "10.0.0.1:80"}, {{"QUENMAR_HTTP_TOKEN", ""}}).ok());  // an empty token is none
    // The token alone opens nothing: without --http there is no endpoint.
    EXPECT_FALSE(http({}, {{"QUENMAR_HTTP_TOKEN", "t"}}).value().http);
}

// Without --threads the count is that of the processors, 3 giving 3. An unknown count must still
// leave one thread, not zero.
TEST(ParseArgs, ThreadsFallBackToOneWhenProcessorsUnknown) {
    EXPECT_EQ(parse_args({"--pool", "p:1"}, environment({}, std::nullopt)).value().threads, 1u);
    EXPECT_EQ(parse_args({"--pool", "p:1"}, environment({}, 3)).value().threads, 3u);
}

}  // namespace

}  // namespace quenmar
