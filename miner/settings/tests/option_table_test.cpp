#include "option_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "config_file.hpp"
#include "running_settings.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

using Words = std::vector<std::string>;

ParseEnvironment two_cpus() {
    return ParseEnvironment{[](const char*) -> std::optional<std::string> { return std::nullopt; },
                            []() -> std::optional<std::uint64_t> { return 2; }, {},
                            []() -> std::optional<std::vector<unsigned>> { return std::vector<unsigned>{0, 1}; }};
}

// A value each option takes, as the command line and as the file give it,
// other than the default and than base_args's.
struct Sample {
    Words words;            // after the option's name
    nlohmann::json in_file;  // its key's value; null for an option the file does not know
};

const std::string fingerprint(64, 'a');

const std::map<std::string, Sample, std::less<>> samples = {
    {"--pool", {{"b:1"}, "b:1"}},
    {"--backup-pool", {{"c:1"}, nlohmann::json::array({"c:1"})}},
    {"--failback", {{"7"}, 7}},
    {"--worker", {{"w"}, "w"}},
    {"--address", {{"qnm1x"}, "qnm1x"}},
    {"--threads", {{"3"}, 3}},
    {"--cpu-priority", {{"2"}, 2}},
    {"--cpu-affinity", {{"0,1"}, "0,1"}},  // two CPUs: the threads stay as they were
    {"--light", {{}, true}},
    {"--large-pages", {{}, true}},
    {"--idle-timeout", {{"8"}, 8}},
    {"--connect-timeout", {{"9"}, 9}},
    {"--tls", {{}, true}},
    // Debian's bundle (ca-certificates, which the build needs).
    {"--tls-ca", {{"/etc/ssl/certs/ca-certificates.crt"}, "/etc/ssl/certs/ca-certificates.crt"}},
    {"--tls-fingerprint", {{fingerprint}, fingerprint}},
    {"--proxy", {{"127.0.0.1:1080"}, "127.0.0.1:1080"}},
    {"--http", {{"127.0.0.1:9100"}, "127.0.0.1:9100"}},
    {"--config", {{"/nonexistent.json"}, nullptr}},
    {"--benchmark", {{"5"}, nullptr}},
};

const Words base_args{"--pool", "a:1"};

Words with(const Words& words) {
    Words args = base_args;
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

}  // namespace

// What a row says of itself holds together: its key is its name without the
// dashes, only the options with a next word have a "needs a value" text, and
// the rows the file cannot carry are the command line's own.
TEST(OptionTable, RowsAreConsistent) {
    for (const OptionRow& option : option_table()) {
        SCOPED_TRACE(option.name);
        ASSERT_TRUE(option.name.starts_with("--"));
        EXPECT_EQ(find_option(option.name), &option);
        EXPECT_EQ(option.missing != nullptr, takes_next_word(option));
        EXPECT_EQ(option.clear != nullptr, option.value == OptionValue::repeated_text);
        EXPECT_EQ(option.apply == nullptr, option.value == OptionValue::info);
        if (option.key.empty()) {
            EXPECT_EQ(option.reload, Reload::never);
            continue;
        }
        EXPECT_EQ(option.key, option.name.substr(2));
        EXPECT_EQ(find_option_key(option.key), &option);
        EXPECT_NE(option.reload, Reload::never);
        EXPECT_TRUE(option.value != OptionValue::optional_number && option.value != OptionValue::info);
    }
}

// Each option is taken on the command line and, when it has a key, from the
// file, to the same configuration; one the file does not know is refused
// there; and without its value the option says what it wants.
TEST(OptionTable, EveryRowOnTheCommandLineAndInTheFile) {
    std::size_t in_file = 0;
    for (const OptionRow& option : option_table()) {
        SCOPED_TRACE(option.name);
        if (option.value == OptionValue::info) {
            EXPECT_EQ(parse_args(with({std::string(option.name)}), two_cpus()).error(),
                      fmt::format(texts::unknown_option, option.name));
            continue;
        }
        const auto sample = samples.find(option.name);
        ASSERT_NE(sample, samples.end()) << "no sample value for this option";
        Words words{std::string(option.name)};
        words.insert(words.end(), sample->second.words.begin(), sample->second.words.end());
        // --benchmark with --pool is the benchmark still.
        const auto given = parse_args(with(words), two_cpus());
        ASSERT_TRUE(given.ok()) << given.error();
        // --config's file is read before the parse (load_config), which skips its name.
        EXPECT_EQ(given.value() == parse_args(base_args, two_cpus()).value(), option.name == "--config");

        if (option.missing) {
            EXPECT_EQ(parse_args(with({std::string(option.name)}), two_cpus()).error(),
                      fmt::format(fmt::runtime(option.missing), option.name));
        }

        const std::string key = std::string(option.name.substr(2));
        const std::string text = nlohmann::json{{key, sample->second.in_file}}.dump();
        const auto from_file = config_words(text);
        if (option.key.empty()) {
            EXPECT_EQ(from_file.error(), fmt::format(texts::config_unknown_key, key));
            continue;
        }
        ASSERT_TRUE(from_file.ok()) << from_file.error();
        EXPECT_EQ(from_file.value(), words);
        Words file_then_line = from_file.value();
        file_then_line.insert(file_then_line.end(), base_args.begin(), base_args.end());
        const auto parsed = parse_args(file_then_line, two_cpus(), from_file.value().size(), "f.json");
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // --pool from the file: the command line's --pool wins.
        EXPECT_EQ(parsed.value(), option.name == "--pool" ? parse_args(base_args, two_cpus()).value() : given.value());
        ++in_file;
    }
    EXPECT_GE(in_file, 17u);
    EXPECT_EQ(config_words(R"({"pool": "a:1", "nope": 1})").error(), fmt::format(texts::config_unknown_key, "nope"));
}

// A reload takes the options the table says it takes, and reports the others as restart-only under their key.
TEST(OptionTable, ReloadAsTheTableSays) {
    const MinerConfig running = parse_args(base_args, two_cpus()).value();
    for (const OptionRow& option : option_table()) {
        if (option.reload == Reload::never) continue;
        SCOPED_TRACE(option.name);
        Words words{std::string(option.name)};
        const Sample& sample = samples.at(std::string(option.name));
        words.insert(words.end(), sample.words.begin(), sample.words.end());
        const MinerConfig fresh = parse_args(with(words), two_cpus()).value();
        RunningSettings settings(running);
        settings.take_connection_settings(fresh);
        const auto restart_only = restart_only_changes(running, fresh);
        if (option.reload == Reload::next_connection) {
            EXPECT_EQ(settings.current(), fresh);
            EXPECT_TRUE(restart_only.empty());
        } else {
            EXPECT_EQ(settings.current(), running);
            ASSERT_EQ(restart_only.size(), 1u);
            EXPECT_EQ(restart_only[0].key, option.key);
        }
    }
}

}  // namespace quenmar
