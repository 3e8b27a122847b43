// quenmar-miner: RandomX CPU miner for Orvex (OVX).
// Parses the command line, then runs the benchmark or the pool mode.

#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "benchmark.hpp"
#include "config.hpp"
#include "console.hpp"
#include "pool_mode.hpp"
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
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!is_valid_utf8(arg)) {
            return command_line_error(fmt::format(texts::argument_not_utf8, i));
        }
        args.push_back(std::move(arg));
    }

    auto config = parse_args(args);
    if (!config) return command_line_error(config.error());
    if (config.value().benchmark_secs) return run_benchmark(config.value());
    return run_pool_mode(config.value());
}

}  // namespace
}  // namespace quenmar

int main(int argc, char** argv) {
    // A console whose reader went away (a closed pipe) must not end the
    // miner: the write fails and the line is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 1;
    quenmar::run_guarded([&] { status = quenmar::run(argc, argv); });
    return status;
}
