#include "config_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "console.hpp"
#include "json_nesting.hpp"
#include "option_table.hpp"
#include "printable.hpp"
#include "texts.hpp"
#include "unique_fd.hpp"

namespace quenmar {

namespace {

constexpr std::size_t max_file_bytes = 1 << 20;
// The file's values nest 2 deep (an object of arrays of strings); a few more
// still get their key's own error.
constexpr std::size_t max_file_depth = 8;

// nlohmann counts bytes from 1 up to the one it stopped at.
std::string not_json_text(std::string_view text, std::size_t byte) {
    const std::size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
    const std::string_view before = text.substr(0, at);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return fmt::format(texts::config_not_json, line, at - line_start + 1);
}

// A string the command line could have given: no NUL, which the system calls would cut at.
std::optional<std::string> as_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

// The words `value` stands for under `option`'s key, as the command line would give them.
Status add_words(const OptionRow& option, const nlohmann::json& value, std::vector<std::string>& words) {
    const std::string name(option.name), key(option.key);
    switch (option.value) {
        case OptionValue::text: {
            auto text = as_text(value);
            if (!text) return Error{fmt::format(texts::config_wants_text, key)};
            words.insert(words.end(), {name, *text});
            break;
        }
        case OptionValue::number:
            if (!value.is_number_integer()) return Error{fmt::format(texts::config_wants_integer, key)};
            words.insert(words.end(), {name, value.dump()});
            break;
        case OptionValue::none:
            if (!value.is_boolean()) return Error{fmt::format(texts::config_wants_flag, key)};
            // false: not set, so that the command line may still set it.
            if (value.get<bool>()) words.push_back(name);
            break;
        case OptionValue::repeated_text: {
            const nlohmann::json list = value.is_array() ? value : nlohmann::json::array({value});
            for (const auto& element : list) {
                auto text = as_text(element);
                if (!text) return Error{fmt::format(texts::config_wants_texts, key)};
                words.insert(words.end(), {name, *text});
            }
            break;
        }
        case OptionValue::optional_number:
        case OptionValue::info:
            break;  // no key in the file (option_table's test holds it)
    }
    return ok_status();
}

}  // namespace

Result<std::vector<std::string>> config_words(std::string_view text) {
    if (nests_deeper_than(text, max_file_depth)) return Error{fmt::format(texts::config_too_deep, max_file_depth)};
    // The reader keeps the last of a repeated key: each key of the outer object
    // is seen here as it is read, so that the first repeated one is refused.
    std::set<std::string> keys_seen;
    std::optional<std::string> repeated;
    const auto see_key = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && !repeated) {
            const std::string& name = parsed.get_ref<const std::string&>();
            if (!keys_seen.insert(name).second) repeated = name;
        }
        return true;
    };
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text, see_key);
    } catch (const nlohmann::json::parse_error& error) {
        return Error{not_json_text(text, error.byte)};
    } catch (const nlohmann::json::exception&) {
        // Past the syntax, the reader refuses only a number beyond a double (1e400).
        return Error{texts::config_number_out_of_range};
    }
    if (repeated) return Error{fmt::format(texts::config_repeated_key, printable(*repeated))};
    if (!document.is_object()) return Error{texts::config_not_object};
    std::vector<std::string> words;
    for (const auto& item : document.items()) {
        const std::string& name = item.key();
        const nlohmann::json& value = item.value();
        const OptionRow* option = find_option_key(name);
        if (!option) return Error{fmt::format(texts::config_unknown_key, printable(name))};
        if (auto added = add_words(*option, value, words); !added) return Error{added.error()};
    }
    return words;
}

Result<std::vector<std::string>> read_config_file(const std::string& path) {
    // Without O_NONBLOCK a FIFO nobody writes to would hold the open for ever;
    // on a regular file it changes nothing.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return Error{fmt::format(texts::config_unreadable, system_error_text(errno))};
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return Error{fmt::format(texts::config_unreadable, system_error_text(errno))};
    }
    if (!S_ISREG(status.st_mode)) return Error{texts::config_not_regular};
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error{fmt::format(texts::config_unreadable, system_error_text(errno))};
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_file_bytes) return Error{texts::config_too_big};
    }
    return config_words(text);
}

namespace {

// The file's words, then the command line's: parse_args lets the later win.
Result<MinerConfig> parse_with_file(const std::vector<std::string>& file_words, const std::vector<std::string>& args,
                                    const ParseEnvironment& environment, const std::string& file_named) {
    std::vector<std::string> words = file_words;
    words.insert(words.end(), args.begin(), args.end());
    return parse_args(words, environment, file_words.size(), file_named);
}

}  // namespace

Result<MinerConfig> load_config(const std::vector<std::string>& args, const ParseEnvironment& environment) {
    const auto path = config_file_path(args);
    if (!path) return parse_args(args, environment);
    auto words = read_config_file(*path);
    if (!words) return Error{fmt::format(texts::config_file_error, *path, words.error())};
    return parse_with_file(words.value(), args, environment, *path);
}

Result<MinerConfig> reload_config(const std::string& path, const std::vector<std::string>& args,
                                  const ParseEnvironment& environment) {
    auto words = read_config_file(path);
    if (!words) return Error{words.error()};
    return parse_with_file(words.value(), args, environment, {});
}

}  // namespace quenmar
