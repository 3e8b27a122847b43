/*
 * Reports the miner's state to systemd through sd_notify. from_environment looks once for
 * NOTIFY_SOCKET and the watchdog interval; without that socket the notices do nothing. The results
 * of sd_notify are dropped, so a failed notice never reaches the caller.
 */
#include "service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace quenmar {

ServiceManager ServiceManager::from_environment() {
    ServiceManager manager;
    manager.present_ = std::getenv("NOTIFY_SOCKET") != nullptr;
    std::uint64_t usec = 0;
    // 0 unsets nothing: the variables stay for the miner's own later reads.
    if (manager.present_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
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

}  // namespace quenmar
