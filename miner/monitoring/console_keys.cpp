#include "console_keys.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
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

// The terminal's modes before the miner changed them, and the keys mode made
// from them; written once, before any signal handler or reader of them exists.
termios saved_modes{};
termios key_modes{};

// The keys thread's wake-up: SIGCONT writes a byte to it, so that a miner
// continued in the foreground takes its terminal back at once. Open for the
// life of the program; the writing end does not block.
int wake_read = -1;
int wake_write = -1;

// Whether the miner may use the terminal: its process group is the
// terminal's foreground, or the terminal is not its controlling one (no shell
// shares it then). Async-signal-safe; leaves errno changed.
bool in_foreground() {
    const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
    return foreground == ::getpgrp() || (foreground == -1 && errno == ENOTTY);
}

// The terminal as it was, when the miner is in the foreground; in the
// background it belongs to the shell, which has its own modes set. SIGTTOU
// is blocked meanwhile: a miner sent to the background between the test and
// the change must not be stopped on its way out. Async-signal-safe.
void restore_terminal() {
    const int saved_errno = errno;
    sigset_t ttou, previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &previous);
    if (in_foreground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
}

// SIGINT, SIGTERM, SIGQUIT: restores the terminal, then dies of the signal as
// it would have (it is delivered again once the handler returns).
void restore_and_die(int signal) {
    restore_terminal();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// SIGTSTP (Ctrl-Z): the terminal goes back to the shell as it was, then the
// miner stops as it would have. Once continued, the keys thread takes the
// terminal back if the miner is in the foreground. Async-signal-safe.
void restore_and_stop(int) {
    const int saved_errno = errno;
    restore_terminal();
    struct sigaction stop {}, own{};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, &own);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    std::raise(SIGTSTP);  // stopped here until SIGCONT
    sigaction(SIGTSTP, &own, nullptr);
    errno = saved_errno;
}

// SIGCONT: wakes the keys thread. Async-signal-safe.
void wake_keys(int) {
    const int saved_errno = errno;
    const char byte = 0;
    (void)!::write(wake_write, &byte, 1);
    errno = saved_errno;
}

// A disposition someone else chose stays theirs.
void handle_if_default(int signal, void (*handler)(int)) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction own {};
    own.sa_handler = handler;
    sigemptyset(&own.sa_mask);
    own.sa_flags = SA_RESTART;
    ::sigaction(signal, &own, nullptr);
}

bool enter_key_mode() {
    if (::tcgetattr(STDIN_FILENO, &saved_modes) != 0) return false;
    key_modes = saved_modes;
    key_modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_modes.c_cc[VMIN] = 1;
    key_modes.c_cc[VTIME] = 0;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read = wake[0];
    wake_write = wake[1];
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &key_modes) != 0) return false;
    std::atexit(restore_terminal);
    std::at_quick_exit(restore_terminal);   // an internal error or a thread the system refused
    for (int signal : {SIGINT, SIGTERM, SIGQUIT}) handle_if_default(signal, restore_and_die);
    handle_if_default(SIGTSTP, restore_and_stop);
    handle_if_default(SIGCONT, wake_keys);
    return true;
}

// Keys mode again, when the terminal lost it while the miner was stopped
// (the shell sets its own modes when a job stops). Keys thread only, in the
// foreground.
void take_terminal_back() {
    termios now{};
    if (::tcgetattr(STDIN_FILENO, &now) != 0) return;
    if ((now.c_lflag & (ICANON | ECHO)) != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &key_modes);
}

// The terminal hung up (its window closed): the miner ends as a terminal
// program does, of SIGHUP. SIGHUP is blocked in every thread and the reload
// thread takes the process's; this one is sent to this thread alone, with its
// default action, so that nothing takes it first.
[[noreturn]] void die_of_hangup() {
    flush_console();
    std::signal(SIGHUP, SIG_DFL);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
    pthread_kill(pthread_self(), SIGHUP);
    std::_Exit(128 + SIGHUP);  // not reached: the signal ends the program first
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

// How long the keys thread, while the miner is in the background, lets pass
// before it looks again: `fg` of a running job sends it no signal.
constexpr auto background_look = std::chrono::milliseconds(500);

// Reads keys until the terminal hangs up, and then ends the program. Every
// sample_period it takes a sample of the workers' counts; key h shows the
// rates since the older of the last two, so over at least one whole period
// once there are two. In the background it reads nothing (that would stop
// the miner with SIGTTIN) and watches only for the hang-up.
void read_keys(Session& session, const Telemetry& telemetry) {
    WorkerSample older{MonotonicClock::now(), session.counters.hashes_per_worker()};
    WorkerSample newer = older;
    for (;;) {
        const auto now = MonotonicClock::now();
        if (now - newer.at >= sample_period) {
            older = std::move(newer);
            newer = WorkerSample{now, session.counters.hashes_per_worker()};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(newer.at + sample_period - now);
        const bool foreground = in_foreground();
        if (foreground) {
            take_terminal_back();
        } else {
            left = std::min<std::chrono::milliseconds>(left, background_look);
        }
        // Without POLLIN asked, poll still reports the hang-up (POLLHUP, POLLERR).
        pollfd ready[2] = {{STDIN_FILENO, static_cast<short>(foreground ? POLLIN : 0), 0},
                           {wake_read, POLLIN, 0}};
        const int polled = ::poll(ready, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0 || (ready[0].revents & POLLNVAL) != 0) return;
        if ((ready[1].revents & POLLIN) != 0) {
            // Continued: the foreground may have changed meanwhile, so look again before any read.
            char drained[64];
            while (::read(wake_read, drained, sizeof drained) > 0) {
            }
            continue;
        }
        if (ready[0].revents == 0) continue;
        if (!foreground) die_of_hangup();
        char key = 0;
        const ssize_t got = ::read(STDIN_FILENO, &key, 1);
        if (got < 0 && errno == EINTR) continue;
        // With VMIN 1, a read that ends without a key is the terminal's hang-up.
        if (got == 0 || (got < 0 && errno == EIO)) die_of_hangup();
        if (got < 0) return;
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
    // stopped by SIGTTIN at its first read: it leaves the terminal alone.
    if (!in_foreground()) return;
    if (!enter_key_mode()) return;
    threads.spawn([&session, &telemetry] {
        name_this_thread("keys");
        read_keys(session, telemetry);
    });
    threads.release();
}

}  // namespace quenmar
