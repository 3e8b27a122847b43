/*
 * Keeps the live MinerConfig behind a mutex and divides what a reload finds into two groups: the
 * connection settings, which take_connection_settings copies in, and those restart_only_changes
 * reports with the value still in force. A setting named in neither function keeps its old value
 * on a reload and is not reported.
 */
#include "running_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "texts.hpp"

namespace quenmar {

MinerConfig RunningSettings::current() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// One lock covers all the assignments, so current() cannot return the new pool with the old
// worker.
void RunningSettings::take_connection_settings(const MinerConfig& fresh) {
    std::lock_guard lock(mutex_);
    config_.pool = fresh.pool;
    config_.backup_pools = fresh.backup_pools;
    config_.worker = fresh.worker;
    config_.address = fresh.address;
    config_.failback_secs = fresh.failback_secs;
    config_.idle_timeout_secs = fresh.idle_timeout_secs;
    config_.connect_timeout_secs = fresh.connect_timeout_secs;
    config_.transport = fresh.transport;
}

std::vector<RestartOnly> restart_only_changes(const MinerConfig& running, const MinerConfig& fresh) {
    std::vector<RestartOnly> changes;
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    auto http = [](const MinerConfig& config) {
        return config.http ? config.http->text() : std::string(texts::config_no_http);
    };
    if (fresh.threads != running.threads) changes.push_back({"threads", std::to_string(running.threads)});
    // The key says the opposite of the field: a running full_mem of true is reported as light
    // "false".
    if (fresh.full_mem != running.full_mem) changes.push_back({"light", flag(!running.full_mem)});
    if (fresh.large_pages != running.large_pages) changes.push_back({"large-pages", flag(running.large_pages)});
    if (fresh.cpu_priority != running.cpu_priority) {
        // This tests whether a priority is set, not its value, so a set 0 is shown as "0".
        changes.push_back({"cpu-priority", running.cpu_priority ? std::to_string(*running.cpu_priority)
                                                                : std::string(texts::config_no_http)});
    }
    if (fresh.cpu_affinity != running.cpu_affinity) {
        changes.push_back({"cpu-affinity", running.cpu_affinity.empty()
                                               ? std::string(texts::config_no_http)
                                               : fmt::format("{}", fmt::join(running.cpu_affinity, ","))});
    }
    if (fresh.http != running.http) changes.push_back({"http", http(running)});
    return changes;
}

}  // namespace quenmar
