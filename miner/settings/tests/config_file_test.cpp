/*
 * Checks how settings get from a JSON file into a MinerConfig: config_words turns the text into
 * command-line words, load_config lets the typed words override them, and reload_config reads the
 * file again. Other tests cover which kinds of path are read, whether config_file_path and
 * parse_args agree on the options that take a value, and what a reload changes in RunningSettings.
 * Parsing gets fixed answers from no_environment, and TempFile gives a test its own files.
 */
#include "config_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "option_table.hpp"
#include "running_settings.hpp"
#include "texts.hpp"
#include "unique_fd.hpp"

namespace quenmar {

namespace {

using Words = std::vector<std::string>;

struct WordsCase {
    std::string text;
    Words words;        // when `error` is empty
    std::string error;
};

// Fixed answers in place of the machine's, so that results are the same wherever the tests run.
// The list {0, 1} is what the cpu-affinity error quotes as "0,1" when a case asks for 7.
ParseEnvironment no_environment() {
    return ParseEnvironment{[](const char*) -> std::optional<std::string> { return std::nullopt; },
                            []() -> std::optional<std::uint64_t> { return 2; }, {},
                            []() -> std::optional<std::vector<unsigned>> { return std::vector<unsigned>{0, 1}; }};
}

// A file of its own for each test, removed at the end.
class TempFile {
public:
    // mkstemp writes the unique name over the X's, so the template has to be a writable array. The
    // descriptor only reserves the name; the text is written through a second opening of the path.
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/quenmar-config-test.XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::close(fd);
        // The unnamed stream is closed at the end of this statement, so the whole text is in the
        // file before a test reads it.
        std::ofstream(path_) << text;
    }
    // A copy would remove the same path when it goes, so tests keep a TempFile as a named local
    // that outlives the reads.
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

// Words are expected in the alphabetical order of their keys, not the order of the file: pool,
// worker, address comes out as address, pool, worker. The entries of a list keep their own order.
// Error positions count lines and columns from 1, so a bad word after a line feed and two spaces
// is at 2, 3.
TEST(ConfigWords, TableOfFiles) {
    const std::string fp(64, 'a');
    // The nesting cases sit on both sides of the limit of 8, with the outer object counted as a
    // level. Seven lists inside it reach 8 and fail only for their type; an eighth makes 9 and is
    // too deep. Brackets inside a string do not count. The last case never closes its lists and
    // still expects the depth error, so depth has to be judged before the text is known to be
    // valid JSON.
    const WordsCase cases[] = {
        {"{}", {}, ""},
        {R"({"pool": "p:1", "worker": "w", "address": "qnm1x"})",
         {"--address", "qnm1x", "--pool", "p:1", "--worker", "w"}, ""},
        {R"({"threads": 4, "failback": 0, "idle-timeout": 30, "connect-timeout": 5})",
         {"--connect-timeout", "5", "--failback", "0", "--idle-timeout", "30", "--threads", "4"}, ""},
        // A negative number is passed on for parse_args to refuse with the command line's text.
        {R"({"threads": -1})", {"--threads", "-1"}, ""},
        {R"({"cpu-priority": 1, "cpu-affinity": "1,0"})", {"--cpu-affinity", "1,0", "--cpu-priority", "1"}, ""},
        {R"({"cpu-priority": "1"})", {}, fmt::format(texts::config_wants_integer, "cpu-priority")},
        {R"({"cpu-affinity": [1]})", {}, fmt::format(texts::config_wants_text, "cpu-affinity")},
        // false: not set.
        {R"({"light": true, "large-pages": false, "tls": true})", {"--light", "--tls"}, ""},
        {R"({"backup-pool": "b:1"})", {"--backup-pool", "b:1"}, ""},
        {R"({"backup-pool": ["b:1", "c:2"], "tls-fingerprint": [")" + fp + R"("]})",
         {"--backup-pool", "b:1", "--backup-pool", "c:2", "--tls-fingerprint", fp}, ""},
        {R"({"backup-pool": []})", {}, ""},
        {R"({"http": "127.0.0.1:9100", "tls-ca": "/ca.pem", "proxy": "127.0.0.1:9050"})",
         {"--http", "127.0.0.1:9100", "--proxy", "127.0.0.1:9050", "--tls-ca", "/ca.pem"}, ""},
        // Errors.
        {"", {}, fmt::format(texts::config_not_json, 1, 1)},
        {"{\"pool\": \"p:1\",\n  oops}", {}, fmt::format(texts::config_not_json, 2, 3)},
        {"{\"pool\": \"p:1\"}\n}", {}, fmt::format(texts::config_not_json, 2, 1)},
        {R"(["--pool", "p:1"])", {}, texts::config_not_object},
        {R"({"benchmark": 10})", {}, fmt::format(texts::config_unknown_key, "benchmark")},
        {R"({"Pool": "p:1"})", {}, fmt::format(texts::config_unknown_key, "Pool")},
        {R"({"--pool": "p:1"})", {}, fmt::format(texts::config_unknown_key, "--pool")},
        {R"({"config": "other.json"})", {}, fmt::format(texts::config_unknown_key, "config")},
        {R"({"pool": 3333})", {}, fmt::format(texts::config_wants_text, "pool")},
        {R"({"worker": "a\u0000b"})", {}, fmt::format(texts::config_wants_text, "worker")},
        {R"({"threads": "4"})", {}, fmt::format(texts::config_wants_integer, "threads")},
        {R"({"threads": 4.5})", {}, fmt::format(texts::config_wants_integer, "threads")},
        {R"({"failback": true})", {}, fmt::format(texts::config_wants_integer, "failback")},
        {R"({"light": 1})", {}, fmt::format(texts::config_wants_flag, "light")},
        {R"({"tls": "true"})", {}, fmt::format(texts::config_wants_flag, "tls")},
        {R"({"backup-pool": 1})", {}, fmt::format(texts::config_wants_texts, "backup-pool")},
        {R"({"tls-fingerprint": ["ab", 2]})", {}, fmt::format(texts::config_wants_texts, "tls-fingerprint")},
        // What the JSON reader refuses, or would take in a way that hides a mistake.
        {R"({"failback": 1e400})", {}, texts::config_number_out_of_range},
        {R"({"failback": -1e400})", {}, texts::config_number_out_of_range},
        {R"({"threads": 2, "pool": "p:1", "threads": 4})", {}, fmt::format(texts::config_repeated_key, "threads")},
        {R"({"light": true, "light": true})", {}, fmt::format(texts::config_repeated_key, "light")},
        // Nested keys are not the file's own: the value's type is what is wrong.
        {R"({"backup-pool": [{"a": 1, "a": 2}]})", {}, fmt::format(texts::config_wants_texts, "backup-pool")},
        {R"({"backup-pool": [[[[[[["b:1"]]]]]]]})", {}, fmt::format(texts::config_wants_texts, "backup-pool")},
        {R"({"backup-pool": [[[[[[[["b:1"]]]]]]]]})", {}, fmt::format(texts::config_too_deep, 8)},
        {R"({"worker": "[[[[[[[[[[[[[[[["})", {"--worker", "[[[[[[[[[[[[[[[["}, ""},
        {R"({"backup-pool": )" + std::string(150000, '[') + std::string(150000, ']') + "}", {},
         fmt::format(texts::config_too_deep, 8)},
        {R"({"tls-fingerprint": )" + std::string(150000, '[') + "}", {}, fmt::format(texts::config_too_deep, 8)},
    };
    for (const auto& c : cases) {
        // Cut to 100 characters, because the deepest case is about 300,000 characters long.
        SCOPED_TRACE(c.text.substr(0, 100));
        auto words = config_words(c.text);
        if (c.error.empty()) {
            // ASSERT leaves the test at once, so value() is not called on an error; the remaining
            // cases are then not run.
            ASSERT_TRUE(words.ok()) << words.error();
            EXPECT_EQ(words.value(), c.words);
        } else {
            ASSERT_FALSE(words.ok());
            EXPECT_EQ(words.error(), c.error);
        }
    }
}

// The command line wins; a repeatable option on it replaces the file's list.
TEST(LoadConfig, CommandLineWins) {
    // The file sets both single values and lists, so that each case can show which of them the
    // command line replaced. failback is on no command line here and must come through as 60 every
    // time.
    const TempFile file(R"({"pool": "file:1", "worker": "fw", "threads": 3, "backup-pool": ["fb:1", "fb:2"],
                            "failback": 60, "tls-fingerprint": [")" + std::string(64, 'a') + R"("]})");
    // Only the number of fingerprints is compared: 1 means the file's list was kept, 2 that the
    // command line's two replaced it.
    struct Case {
        Words args;
        std::string pool, worker;
        std::uint64_t threads;
        Words backups;
        std::size_t fingerprints;
    };
    // In the third case one --backup-pool replaces both of the file's, giving {"cb:1"} and not
    // three entries, while the fingerprint list, not given there, stays. --config comes first, in
    // the middle and late, since its place among the words must not decide who wins.
    const Case cases[] = {
        {{"--config", file.path()}, "file:1", "fw", 3, {"fb:1", "fb:2"}, 1},
        {{"--pool", "cli:1", "--config", file.path(), "--threads", "1"}, "cli:1", "fw", 1, {"fb:1", "fb:2"}, 1},
        {{"--config", file.path(), "--backup-pool", "cb:1", "--worker", "cw"}, "file:1", "cw", 3, {"cb:1"}, 1},
        {{"--backup-pool", "cb:1", "--backup-pool", "cb:2", "--config", file.path(), "--tls-fingerprint",
          std::string(64, 'b'), "--tls-fingerprint", std::string(64, 'c')},
         "file:1", "fw", 3, {"cb:1", "cb:2"}, 2},
    };
    for (const auto& c : cases) {
        auto config = load_config(c.args, no_environment());
        ASSERT_TRUE(config.ok()) << config.error();
        EXPECT_EQ(config.value().pool, c.pool);
        EXPECT_EQ(config.value().worker, c.worker);
        EXPECT_EQ(config.value().threads, c.threads);
        EXPECT_EQ(config.value().backup_pools, c.backups);
        EXPECT_EQ(config.value().transport.fingerprints.size(), c.fingerprints);
        EXPECT_EQ(config.value().failback_secs, 60u);
    }
}

TEST(LoadConfig, FileErrorsNameTheFile) {
    // "treads" is misspelt on purpose: an unknown key has to be an error, or a typing mistake
    // would silently leave the default in force.
    const TempFile bad(R"({"pool": "p:1", "treads": 4})");
    EXPECT_EQ(load_config({"--config", bad.path()}, no_environment()).error(),
              fmt::format(texts::config_file_error, bad.path(), fmt::format(texts::config_unknown_key, "treads")));
    // With --config as the last word there is no file to name, so the error is expected without
    // the file's prefix.
    EXPECT_EQ(load_config({"--pool", "p:1", "--config"}, no_environment()).error(), texts::config_needs_value);
    // Bounded, so that a wrong path (a device, a pipe) cannot fill the memory.
    const TempFile huge(std::string(1 << 20, ' ') + R"({"pool": "p:1"})");
    EXPECT_EQ(load_config({"--config", huge.path()}, no_environment()).error(),
              fmt::format(texts::config_file_error, huge.path(), texts::config_too_big));
    // The JSON is 15 characters long, so this file is exactly 1048576 bytes, the largest size
    // accepted. The one above is 15 bytes over.
    const TempFile just_fits(std::string((1 << 20) - 15, ' ') + R"({"pool": "p:1"})");
    EXPECT_TRUE(load_config({"--config", just_fits.path()}, no_environment()).ok());
    // The value of another option is not --config.
    EXPECT_EQ(load_config({"--worker", "--config", "--pool", "p:1"}, no_environment()).value().worker, "--config");
}

// A value from the file goes through the command line's checks and texts, and
// its error names the file; the command line's own words are named as before.
TEST(LoadConfig, ValueErrorsNameTheFileTheyCameFrom) {
    // `error` is the bare text. `from_file` says whether load_config wraps it in the text that
    // names the file.
    struct Case {
        std::string file;
        Words command_line;  // after "--config FILE"
        std::string error;
        bool from_file;
    };
    // The origin of the bad word decides the prefix, not the mere presence of a file: --threads -1
    // over a good file value of 2 is reported bare. So is a missing pool, which comes from no word
    // at all.
    const Case cases[] = {
        {R"({"pool": "p:1", "backup-pool": "nocolon"})", {}, fmt::format(texts::backup_pool_invalid, "nocolon"), true},
        {R"({"pool": "p:1", "threads": -1})", {}, texts::threads_not_a_number, true},
        {R"({"pool": "p:1", "failback": -5})", {}, fmt::format(texts::option_not_a_number, "--failback"), true},
        {R"({"pool": "p:1", "cpu-priority": 9})", {}, fmt::format(texts::cpu_priority_invalid, "9"), true},
        {R"({"pool": "p:1", "cpu-affinity": "7"})", {}, fmt::format(texts::cpu_affinity_unavailable, 7, "0,1"), true},
        {R"({"pool": "p:1", "http": "10.0.0.1:9100"})", {},
         fmt::format(texts::http_not_loopback, "10.0.0.1:9100"), true},
        {R"({"pool": "tls://p"})", {}, fmt::format(texts::tls_pool_needs_port, "--pool", "tls://p"), true},
        {R"({"pool": "p:1", "backup-pool": ["b:1", "tls://b"]})", {},
         fmt::format(texts::tls_pool_needs_port, "--backup-pool", "tls://b"), true},
        // The command line's own words, also where the file has good values for them.
        {R"({"pool": "p:1", "threads": 2})", {"--threads", "-1"}, texts::threads_not_a_number, false},
        {R"({"pool": "p:1"})", {"--pool", "tls://c"}, fmt::format(texts::tls_pool_needs_port, "--pool", "tls://c"),
         false},
        {R"({"pool": "p:1", "backup-pool": "b:1"})", {"--backup-pool", "tls://c"},
         fmt::format(texts::tls_pool_needs_port, "--backup-pool", "tls://c"), false},
        {R"({"worker": "w"})", {}, texts::missing_pool, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const TempFile file(c.file);
        // The file's path comes first and the case's own words after it, so the same list serves
        // both load_config and reload_config.
        Words args{"--config", file.path()};
        args.insert(args.end(), c.command_line.begin(), c.command_line.end());
        const auto config = load_config(args, no_environment());
        ASSERT_FALSE(config.ok());
        // For a threads of -1 in the file, load_config gives the path and the text, while
        // reload_config gives the text alone.
        EXPECT_EQ(config.error(), c.from_file ? fmt::format(texts::config_file_error, file.path(), c.error) : c.error);
        // Read again on SIGHUP, the reload's own line names the file.
        EXPECT_EQ(reload_config(file.path(), args, no_environment()).error(), c.error);
    }
}

// Only a regular file is read, and the refusal is immediate: opening a FIFO
// nobody writes to must not wait for a writer.
TEST(ReadConfigFile, OnlyARegularFile) {
    // mkdtemp fills in the name in place, so this is an array and not a literal. The FIFO gets a
    // directory of its own, which also serves as one of the paths to refuse.
    char dir_name[] = "/tmp/quenmar-config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_name), nullptr);
    const std::string dir = dir_name, fifo = dir + "/miner.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/null opens without waiting and reads as empty, so only a check of the file's type gives
    // this error; empty text would be reported as invalid JSON.
    for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        // Runs on a thread of its own, so that a blocked open shows as a time-out here. `path` is
        // captured by reference, which holds because get() below waits for the thread within the
        // same turn of the loop.
        auto read = std::async(std::launch::async, [&path] { return read_config_file(path); });
        if (read.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            // Blocked in open: a writer that comes and goes lets it return, so that this fails rather than hangs.
            UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        const auto words = read.get();
        ASSERT_FALSE(words.ok());
        EXPECT_EQ(words.error(), texts::config_not_regular);
    }
    // The FIFO goes first, since rmdir removes only an empty directory.
    std::remove(fifo.c_str());
    ::rmdir(dir_name);
}

// The help's options with a value ("--pool host:porta") take the next word as
// it both in parse_args and in config_file_path; the others take none. Read from
// the help, so that an option one parser learns and the other does not fails here.
TEST(ConfigFilePath, SkipsTheValuesParseArgsTakes) {
    std::istringstream help(help_text());
    std::size_t with_value = 0, without_value = 0;
    for (std::string line; std::getline(help, line);) {
        if (!line.starts_with("  --")) continue;
        // Without the cut at 29 characters, the first word of a flag's description would be read
        // as its value. For a flag the second extraction finds nothing and `value` stays empty.
        std::istringstream columns(line.substr(0, 29));  // the option and its value; the description after
        std::string option, value;
        columns >> option >> value;
        SCOPED_TRACE(option);
        // An optional value is taken only when the next word is a number, so neither of the two
        // expectations below fits it.
        if (value.starts_with('[')) continue;  // --benchmark's optional number
        // A flag leaves --config to be read as an option, which gives "f". An option with a value
        // swallows the word --config, and no path is found.
        const auto path = config_file_path({option, "--config", "f"});
        if (value.empty()) {
            EXPECT_EQ(path, "f");
            ++without_value;
            continue;
        }
        // For --config itself the swallowed word is the path, so the file is the one named
        // "--config".
        EXPECT_EQ(path, option == "--config" ? std::optional<std::string>("--config") : std::nullopt);
        // With its value missing the option must fail, but not as an unknown one, which shows that
        // parse_args has a row for it.
        const auto missing = parse_args({"--pool", "p:1", option}, no_environment());
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.error(), fmt::format(texts::unknown_option, option));
        // If parse_args did not take the word as the value, --config would be read as an option at
        // the end of the line and report its own missing value. Other errors are accepted, since
        // "--config" is no valid number or address.
        const auto taken = parse_args({"--pool", "p:1", option, "--config"}, no_environment());
        EXPECT_TRUE(taken.ok() || taken.error() != texts::config_needs_value);
        ++with_value;
    }
    // Lower bounds, so that a change in the help's layout that makes the loop skip its lines fails
    // here instead of passing with nothing checked.
    EXPECT_GE(with_value, 15u);
    EXPECT_GE(without_value, 5u);
}

// `fresh` begins as a copy of `started`, so the two differ only in the fields assigned below. A
// connection setting is checked only if it is given a different value here; one equal in both
// would pass whether or not it was taken.
TEST(RunningSettings, ReloadTakesConnectionSettingsOnly) {
    MinerConfig started;
    started.pool = "a:1";
    started.threads = 4;
    started.http = HttpEndpoint{"127.0.0.1", 9100, std::nullopt};
    started.cpu_affinity = {1, 0};
    MinerConfig fresh = started;
    fresh.pool = "b:1";
    fresh.backup_pools = {"c:1"};
    fresh.worker = "new";
    fresh.idle_timeout_secs = 7;
    fresh.transport.tls_for_all = true;
    fresh.threads = 2;
    fresh.full_mem = false;
    fresh.large_pages = true;
    fresh.http.reset();
    // 0 is a set priority and `started` has none, so this counts as a change and the kept value is
    // shown as "nessuno".
    fresh.cpu_priority = 0;
    fresh.cpu_affinity = {0};

    // The expected values are those of `started`, the running side, in the fixed order of the
    // checks. full_mem was true, so light is "false"; the affinity keeps its order as "1,0".
    EXPECT_EQ(restart_only_changes(started, fresh),
              (std::vector<RestartOnly>{{"threads", "4"},
                                        {"light", "false"},
                                        {"large-pages", "false"},
                                        {"cpu-priority", "nessuno"},
                                        {"cpu-affinity", "1,0"},
                                        {"http", "127.0.0.1:9100"}}));
    EXPECT_TRUE(restart_only_changes(started, started).empty());

    RunningSettings settings(started);
    settings.take_connection_settings(fresh);
    // Built from `fresh` with the restart-only fields put back, so the comparison of whole
    // configurations fails both when a changed connection setting is missed and when a
    // restart-only one slips through.
    MinerConfig expected = fresh;
    expected.threads = 4;
    expected.full_mem = true;
    expected.large_pages = false;
    expected.http = started.http;
    expected.cpu_priority = started.cpu_priority;
    expected.cpu_affinity = started.cpu_affinity;
    EXPECT_EQ(settings.current(), expected);
}

}  // namespace quenmar
