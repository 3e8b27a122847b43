#include "console_keys.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "texts.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// The terminal's modes before the miner changed them; written once, before
// any reader of it exists.
termios saved_modes{};

void restore_terminal() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes); }

// Restores the terminal, then dies of the signal as it would have.
// tcsetattr, signal and raise are async-signal-safe.
void restore_and_die(int signal) {
    restore_terminal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool enter_key_mode() {
    if (::tcgetattr(STDIN_FILENO, &saved_modes) != 0) return false;
    termios keys = saved_modes;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return false;
    std::atexit(restore_terminal);
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        // A disposition someone else chose stays theirs.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(signal, restore_and_die);
        }
    }
    return true;
}

// Hashes per worker at one moment, for the rates key h shows.
struct WorkerSample {
    MonotonicClock::time_point at;
    std::vector<std::uint64_t> hashes;
};

constexpr auto sample_period = std::chrono::seconds(10);

void show_rates(const Session& session, const WorkerSample& since) {
    const auto now = MonotonicClock::now();
    const std::vector<std::uint64_t> hashes = session.counters.hashes_per_worker();
    const double seconds = std::chrono::duration<double>(now - since.at).count();
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        const double rate = seconds > 0 ? static_cast<double>(hashes[i] - since.hashes[i]) / seconds : 0.0;
        print_out(fmt::format(texts::key_thread_rate, i, rate));
    }
}

void show_shares(const Session& session) {
    const MiningCounts counts = session.counters.counts();
    print_out(fmt::format(texts::key_shares, counts.sent, counts.accepted, counts.rejected, counts.unanswered));
}

void show_connection(const Telemetry& telemetry) {
    const TelemetrySnapshot status = telemetry.snapshot(MonotonicClock::now());
    const std::string height = status.job ? std::to_string(status.job->height) : std::string(texts::unknown_value);
    print_out(fmt::format(texts::key_connection, status.pool,
                          status.connected ? texts::key_connected : texts::key_disconnected, height));
}

// Reads keys until the end of input. Every sample_period it takes a sample
// of the workers' counts; key h shows the rates since the older of the last
// two, so over at least one whole period once there are two.
void read_keys(Session& session, const Telemetry& telemetry) {
    WorkerSample older{MonotonicClock::now(), session.counters.hashes_per_worker()};
    WorkerSample newer = older;
    for (;;) {
        const auto now = MonotonicClock::now();
        if (now - newer.at >= sample_period) {
            older = std::move(newer);
            newer = WorkerSample{now, session.counters.hashes_per_worker()};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(newer.at + sample_period - now);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) continue;
        char key = 0;
        const ssize_t got = ::read(STDIN_FILENO, &key, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        switch (key) {
            case 'p': session.pause.set(true); break;
            case 'r': session.pause.set(false); break;
            case 'h': show_rates(session, older); break;
            case 's': show_shares(session); break;
            case 'c': show_connection(telemetry); break;
            default: break;
        }
    }
}

}  // namespace

void start_console_keys(Session& session, const Telemetry& telemetry, ThreadGroup& threads) {
    if (::isatty(STDIN_FILENO) != 1) return;
    // A miner started in the background of its terminal (`&`) would be
    // stopped by SIGTTIN at its first read. A terminal that is not the
    // controlling one (-1) sends no such signal.
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    if (foreground != -1 && foreground != ::getpgrp()) return;
    if (!enter_key_mode()) return;
    threads.spawn([&session, &telemetry] {
        name_this_thread("keys");
        read_keys(session, telemetry);
    });
    threads.release();
}

}  // namespace quenmar
