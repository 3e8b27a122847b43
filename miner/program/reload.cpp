#include "reload.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "config_file.hpp"
#include "console.hpp"
#include "texts.hpp"
#include "thread_spawn.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

sigset_t taken_signals() {
    sigset_t set = ending_signals();
    sigaddset(&set, SIGHUP);
    return set;
}

// The console's lines were queued before the signal came: a journal or a pipe
// gets them all before the miner ends. Then the signal is let through to this
// thread alone, so its disposition acts as it would have.
void end_by(int signal) {
    struct sigaction current {};
    // Blocked, an ignored signal still reaches sigwait.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    flush_console();
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), signal);
    pthread_sigmask(SIG_BLOCK, &one, nullptr);  // a handler that returned keeps the miner going
}

[[noreturn]] void take_signals(const std::optional<ReloadSource>& source, RunningSettings& settings,
                               MinerEvents& events) {
    const sigset_t set = taken_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal != SIGHUP) {
            end_by(signal);
        } else if (source) {
            reload_settings(*source, settings, events);
        } else {
            events.nothing_to_reload();
        }
    }
}

}  // namespace

void block_taken_signals() {
    const sigset_t set = taken_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_ending_signals() {
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void start_reload_thread(std::optional<ReloadSource> source, std::shared_ptr<RunningSettings> settings,
                         MinerEvents& events) {
    try {
        // Detached: it waits for signals until the program ends, whichever way.
        std::thread([source = std::move(source), settings = std::move(settings), &events] {
            name_this_thread("signals");
            run_guarded([&] { take_signals(source, *settings, events); });
        }).detach();
    } catch (const std::system_error& error) {
        exit_failed_spawn(error.code().value());
    }
}

void reload_settings(const ReloadSource& source, RunningSettings& settings, MinerEvents& events) {
    auto fresh = reload_config(source.path, source.args, process_environment());
    if (!fresh) {
        events.failure(ReloadFailed{source.path, fresh.error()});
        return;
    }
    events.config_reloaded(ConfigReloaded{source.path, restart_only_changes(settings.current(), fresh.value())});
    settings.take_connection_settings(fresh.value());
}

}  // namespace quenmar
