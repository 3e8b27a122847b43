/*
 * Looks up once whether a service manager is there, then passes it readiness, status text and
 * watchdog pings through sd_notify. ServiceStatusEvents remembers the latest pool tried and adds
 * it to the status text of each report.
 */
#include "service_manager.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

#include "texts.hpp"

namespace quenmar {

ServiceManager ServiceManager::from_environment() {
    ServiceManager manager;
    manager.present_ = std::getenv("NOTIFY_SOCKET") != nullptr;
    std::uint64_t usec = 0;
    // 0 unsets nothing: the variables stay for the miner's own later reads.
    if (manager.present_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Reached only when the watchdog is meant for this process; 0 or a negative error leaves
        // watchdog_ empty.
        manager.watchdog_ = std::chrono::microseconds(usec);
    }
    return manager;
}

void ServiceManager::ready() const {
    if (present_) (void)sd_notify(0, "READY=1");
}

void ServiceManager::status(const std::string& text) const {
    if (present_) (void)sd_notify(0, ("STATUS=" + text).c_str());
}

void ServiceManager::watchdog_ping() const {
    if (present_) (void)sd_notify(0, "WATCHDOG=1");
}

void ServiceStatusEvents::attempting(const PoolAttempt& attempt) {
    std::lock_guard lock(lock_);
    pool_ = attempt.pool;
}

void ServiceStatusEvents::report(const ReportFigures& figures) {
    std::string pool;
    {
        // Copies the name so that formatting and sending run without the lock and never hold up
        // attempting().
        std::lock_guard lock(lock_);
        pool = pool_;
    }
    manager_.status(fmt::format(texts::service_status, figures.hashrate, figures.accepted, figures.sent,
                                figures.height, pool));
}

}  // namespace quenmar
