#pragma once
// The process's signals, on a thread of its own: SIGHUP reads --config's file
// again; SIGTERM and SIGINT end the miner once the console has written its lines.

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

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread and so in every
// thread it starts afterwards: call it in main before any thread exists. A
// blocked signal stays pending and ends nothing; only the signals thread
// takes them.
void block_taken_signals();

// SIGTERM and SIGINT reach the calling thread again, with their usual effect:
// for a mode without the signals thread (the benchmark). Call it before that
// mode starts its threads.
void unblock_ending_signals();

// Starts the thread that takes the signals for the rest of the program. Each
// SIGHUP: without a source it prints "[config] SIGHUP senza --config: ...";
// otherwise reload_settings. SIGTERM and SIGINT: what the console has queued is
// written first (a console that does not read holds this a few seconds at
// most), then the miner dies of the signal as it would have, through the
// terminal's handler when the keys set one; one ignored by whoever started the
// miner stays ignored. Ends the program through exit_failed_spawn when the
// thread cannot be started. `events` must outlive the program's threads.
void start_reload_thread(std::optional<ReloadSource> source, std::shared_ptr<RunningSettings> settings,
                         MinerEvents& events);

// Reads the file again and parses it with the command line. On success:
// "[config] riletto <file>: ..." and a line for each restart-only change, and
// `settings` takes the connection settings; otherwise a ReloadFailed to
// `events` ("[!!] config <file>: <error> — tengo le impostazioni correnti" on
// the console) and `settings` stays as it is.
void reload_settings(const ReloadSource& source, RunningSettings& settings, MinerEvents& events);

}  // namespace quenmar
