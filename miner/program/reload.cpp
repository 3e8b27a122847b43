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

sigset_t reload_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void take_signals(const std::optional<ReloadSource>& source, RunningSettings& settings,
                               MinerEvents& events) {
    const sigset_t set = reload_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (source) {
            reload_settings(*source, settings, events);
        } else {
            events.nothing_to_reload();
        }
    }
}

}  // namespace

void block_reload_signal() {
    const sigset_t set = reload_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
