/*
 * Tests the way from a JSON configuration file to a MinerConfig. config_words turns the file's
 * text into command-line words or an error, load_config combines those words with the arguments
 * given, and config_file_path picks the file's path out of the arguments. Expected errors are
 * mostly formatted from the shared texts, so rewording a message there does not break a test. The
 * last test covers settings that change while the miner runs: restart_only_changes lists those
 * that need a restart, and RunningSettings takes over the others.
 */
#include "config_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "running_settings.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

using Words = std::vector<std::string>;

// An empty `error` means that parsing must succeed, so the case "{}" with no words and no error
// expects success with an empty list. The words are compared in order.
struct WordsCase {
    std::string text;
    Words words;        // when `error` is empty
    std::string error;
};

// Fixed answers in place of the machine's own: the text lookup finds nothing, the number is 2 and
// the list is 0 and 1, so these do not vary with the host that runs the tests.
ParseEnvironment no_environment() {
    return ParseEnvironment{[](const char*) -> std::optional<std::string> { return std::nullopt; },
                            []() -> std::optional<std::uint64_t> { return 2; }, {},
                            []() -> std::optional<std::vector<unsigned>> { return std::vector<unsigned>{0, 1}; }};
}

// A file of its own for each test, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/quenmar-config-test.XXXXXX";
        const int fd = ::mkstemp(name);
        // mkstemp writes the name it chose over the X's in the array, so the path can be copied
        // only after the call.
        path_ = name;
        ::close(fd);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // it, so the whole text is in the file before a test opens it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(ConfigWords, TableOfFiles) {
    const std::string fp(64, 'a');
    // The words come out sorted by key, not in the file's order: pool, worker, address gives
    // --address, --pool, --worker. Inside an array the order is kept, with the option repeated
    // before each element. The two numbers of config_not_json are line and column counted from 1:
    // in the text with "oops" after a line feed and two spaces, the error is at 2, 3.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto words = config_words(c.text);
        // Each branch first asserts the kind of outcome, ending the test if it is the wrong one,
        // because the next line reads a value or an error that only that outcome has.
        if (c.error.empty()) {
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
    // The raw string is split in two so that the 64-digit fingerprint can be inserted into the
    // JSON. No case below gives --failback, so the file's 60 must come through in all of them.
    const TempFile file(R"({"pool": "file:1", "worker": "fw", "threads": 3, "backup-pool": ["fb:1", "fb:2"],
                            "failback": 60, "tls-fingerprint": [")" + std::string(64, 'a') + R"("]})");
    struct Case {
        Words args;
        std::string pool, worker;
        std::uint64_t threads;
        Words backups;
        std::size_t fingerprints;
    };
    // The first case takes everything from the file. The second puts options on both sides of
    // --config, showing that its position does not decide who wins. In the third, cb:1 replaces
    // fb:1 and fb:2 instead of joining them, and the file's fingerprint stays because that option
    // is not on the command line.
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
        // The count is enough to tell replacing from appending: two fingerprints on the command
        // line and one in the file must give 2, not 3.
        EXPECT_EQ(config.value().transport.fingerprints.size(), c.fingerprints);
        EXPECT_EQ(config.value().failback_secs, 60u);
    }
}

TEST(LoadConfig, FileErrorsNameTheFile) {
    const TempFile bad(R"({"pool": "p:1", "treads": 4})");
    EXPECT_EQ(load_config({"--config", bad.path()}, no_environment()).error(),
              fmt::format(texts::config_file_error, bad.path(), fmt::format(texts::config_unknown_key, "treads")));
    // A value from the file goes through the command line's checks and texts.
    const TempFile wrong(R"({"pool": "p:1", "backup-pool": "nocolon"})");
    // Unlike the unknown key above, this error comes without the file's path: it is the same text
    // that a bad --backup-pool argument gets.
    EXPECT_EQ(load_config({"--config", wrong.path()}, no_environment()).error(),
              fmt::format(texts::backup_pool_invalid, "nocolon"));
    EXPECT_EQ(load_config({"--pool", "p:1", "--config"}, no_environment()).error(), texts::config_needs_value);
    // Bounded, so that a wrong path (a device, a pipe) cannot fill the memory.
    const TempFile huge(std::string(1 << 20, ' ') + R"({"pool": "p:1"})");
    EXPECT_EQ(load_config({"--config", huge.path()}, no_environment()).error(),
              fmt::format(texts::config_file_error, huge.path(), texts::config_too_big));
    // The object is 15 bytes long, so with 1048561 spaces the file has exactly 1 << 20 = 1048576
    // bytes and must still be accepted; the one above is 15 bytes longer and is refused. Leading
    // spaces are valid JSON, so only the size differs.
    const TempFile just_fits(std::string((1 << 20) - 15, ' ') + R"({"pool": "p:1"})");
    EXPECT_TRUE(load_config({"--config", just_fits.path()}, no_environment()).ok());
    // The value of another option is not --config.
    EXPECT_EQ(load_config({"--worker", "--config", "--pool", "p:1"}, no_environment()).value().worker, "--config");
}

// The help's options with a value ("--pool host:porta") take the next word as
// it both in parse_args and in config_file_path; the others take none. Read from
// the help, so that an option one parser learns and the other does not fails here.
TEST(ConfigFilePath, SkipsTheValuesParseArgsTakes) {
    std::istringstream help(texts::help_text);
    std::size_t with_value = 0, without_value = 0;
    for (std::string line; std::getline(help, line);) {
        if (!line.starts_with("  --")) continue;
        // Cutting the line before the description matters for options without a value: otherwise
        // the description's first word would be read into `value` and the option counted as taking
        // one.
        std::istringstream columns(line.substr(0, 29));  // the option and its value; the description after
        std::string option, value;
        columns >> option >> value;
        SCOPED_TRACE(option);
        if (value.starts_with('[')) continue;  // --benchmark's optional number
        // An option without a value leaves --config to be recognised, and the path is "f". One
        // that takes a value swallows the word "--config", so no path is found.
        const auto path = config_file_path({option, "--config", "f"});
        if (value.empty()) {
            EXPECT_EQ(path, "f");
            ++without_value;
            continue;
        }
        // For --config itself, the second "--config" is its value and therefore the path.
        EXPECT_EQ(path, option == "--config" ? std::optional<std::string>("--config") : std::nullopt);
        // With its value missing the option must be refused, but not as unknown, which shows that
        // parse_args has it too.
        const auto missing = parse_args({"--pool", "p:1", option}, no_environment());
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.error(), fmt::format(texts::unknown_option, option));
        // Had parse_args not taken "--config" as the value, it would meet it as a last option
        // without a file and report config_needs_value. Other errors are accepted, since
        // "--config" is no valid value for many options, a number for instance.
        const auto taken = parse_args({"--pool", "p:1", option, "--config"}, no_environment());
        EXPECT_TRUE(taken.ok() || taken.error() != texts::config_needs_value);
        ++with_value;
    }
    // Without these minimums, a change in the help's layout could make the loop skip every line
    // and the test pass with nothing checked.
    EXPECT_GE(with_value, 15u);
    EXPECT_GE(without_value, 5u);
}

TEST(RunningSettings, ReloadTakesConnectionSettingsOnly) {
    MinerConfig started;
    started.pool = "a:1";
    started.threads = 4;
    started.http = HttpEndpoint{"127.0.0.1", 9100, std::nullopt};
    started.cpu_affinity = {1, 0};
    // Starting from a copy means that only the fields assigned below differ between the two.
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
    fresh.cpu_priority = 0;
    fresh.cpu_affinity = {0};

    // Each message carries the value still in force, not the new one: threads says 4 although
    // `fresh` has 2. "light" is the opposite of full_mem, so a miner started with full memory
    // reports false. The changed pool, backup pools, worker, idle timeout and TLS flag must not
    // appear.
    EXPECT_EQ(restart_only_changes(started, fresh),
              (Words{fmt::format(texts::config_needs_restart, "threads", 4),
                     fmt::format(texts::config_needs_restart, "light", "false"),
                     fmt::format(texts::config_needs_restart, "large-pages", "false"),
                     fmt::format(texts::config_needs_restart, "cpu-priority", "nessuno"),
                     fmt::format(texts::config_needs_restart, "cpu-affinity", "1,0"),
                     fmt::format(texts::config_needs_restart, "http", "127.0.0.1:9100")}));
    EXPECT_TRUE(restart_only_changes(started, started).empty());

    RunningSettings settings(started);
    settings.take_connection_settings(fresh);
    // Built from `fresh` with the six restart-only settings put back to their starting values.
    // Comparing the whole struct also catches a connection setting that was not taken over.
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
