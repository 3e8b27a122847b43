#pragma once
// SIGHUP: --config's file read again, on a thread of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "miner_events.hpp"
#include "running_settings.hpp"

namespace quenmar {

// Where the settings came from: --config's file and the whole command line.
struct ReloadSource {
    std::string path;
    std::vector<std::string> args;
};

// Blocks SIGHUP in the calling thread and so in every thread it starts
// afterwards: call it in main before any thread exists. A blocked SIGHUP
// stays pending and ends nothing; only the reload thread takes it.
void block_reload_signal();

// Starts the thread that takes each SIGHUP for the rest of the program:
// without a source it prints "[config] SIGHUP senza --config: ...";
// otherwise reload_settings. Ends the program through exit_failed_spawn when
// the thread cannot be started. `events` must outlive the program's threads.
void start_reload_thread(std::optional<ReloadSource> source, std::shared_ptr<RunningSettings> settings,
                         MinerEvents& events);

// Reads the file again and parses it with the command line. On success:
// "[config] riletto <file>: ..." and a line for each restart-only change, and
// `settings` takes the connection settings; otherwise a ReloadFailed to
// `events` ("[!!] config <file>: <error> — tengo le impostazioni correnti" on
// the console) and `settings` stays as it is.
void reload_settings(const ReloadSource& source, RunningSettings& settings, MinerEvents& events);

}  // namespace quenmar
