#pragma once
// The settings pool mode runs with, as a SIGHUP may change them.

#include <mutex>
#include <string>
#include <vector>

#include "config.hpp"

namespace quenmar {

// Shared by the reconnect loop, which reads it before each connection, and
// the reload thread, which updates it. Any thread may call either.
class RunningSettings {
public:
    explicit RunningSettings(MinerConfig config) : config_(std::move(config)) {}

    // A copy of the whole configuration, as the next connection should use it.
    MinerConfig current() const;

    // Takes from `fresh` what a connection reads: the pools, worker, address,
    // failback, idle and connect time-outs, TLS and proxy. The rest (threads,
    // light, large pages, --http) stays as the miner started.
    void take_connection_settings(const MinerConfig& fresh);

private:
    mutable std::mutex mutex_;
    MinerConfig config_;  // guarded by mutex_
};

// A setting that a reload found changed but only a restart changes: its key,
// and the value that stays until then, as the console shows it.
struct RestartOnly {
    std::string key;
    std::string kept;
    bool operator==(const RestartOnly&) const = default;
};

// Each setting that differs between `running` and `fresh` and only a restart
// can change, in the order threads, light, large-pages, cpu-priority,
// cpu-affinity, http.
std::vector<RestartOnly> restart_only_changes(const MinerConfig& running, const MinerConfig& fresh);

}  // namespace quenmar
