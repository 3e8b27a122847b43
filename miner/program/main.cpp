// quenmar-miner: RandomX CPU miner for Orvex (OVX).
// Parses the command line, then runs the benchmark or the pool mode.

#include <fmt/format.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark.hpp"
#include "config.hpp"
#include "config_file.hpp"
#include "console.hpp"
#include "help.hpp"
#include "option_table.hpp"
#include "pool_mode.hpp"
#include "reload.hpp"
#include "running_settings.hpp"
#include "texts.hpp"
#include "thread_spawn.hpp"
#include "utf8.hpp"

namespace quenmar {
namespace {

int command_line_error(const std::string& message) {
    print_err(message);
    print_err("");
    print_err(texts::usage_line);
    return 2;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (auto request = info_request(args)) {
        print_out(*request == InfoRequest::help ? help_text() : version_text());
        return 0;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!is_valid_utf8(args[i])) return command_line_error(fmt::format(texts::argument_not_utf8, i + 1));
    }

    auto config = load_config(args, process_environment());
    if (!config) return command_line_error(config.error());
    if (config.value().benchmark_secs) {
        unblock_ending_signals();
        return run_benchmark(config.value());
    }

    std::optional<ReloadSource> source;
    if (auto path = config_file_path(args)) source = ReloadSource{*path, args};
    return run_pool_mode(config.value(), std::move(source));
}

}  // namespace
}  // namespace quenmar

int main(int argc, char** argv) {
    // Before anything opens a descriptor: started with `>&-`, the pool's socket
    // would otherwise become standard output and receive the console.
    if (quenmar::Status opened = quenmar::open_closed_standard_streams(); !opened) {
        quenmar::print_err(fmt::format(quenmar::texts::standard_streams_unavailable, opened.error()));
        quenmar::flush_console();
        return 1;
    }
    // A console whose reader went away (a closed pipe) must not end the
    // miner: the write fails and the line is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread exists, so that none of them takes a SIGHUP, SIGTERM or
    // SIGINT: the signals thread does.
    quenmar::block_taken_signals();
    int status = 1;
    quenmar::run_guarded([&] { status = quenmar::run(argc, argv); });
    // The lines of a command-line error, a failed start or a benchmark's end.
    quenmar::flush_console();
    return status;
}
