#pragma once
// Telling the service manager (systemd) how the miner is doing, when it runs
// under one: NOTIFY_SOCKET set in the environment. Without it every call does
// nothing.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "miner_events.hpp"

namespace quenmar {

// Main thread creates it; any thread may then call it.
class ServiceManager {
public:
    // Reads the environment: NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
    static ServiceManager from_environment();

    // Whether anyone listens.
    bool present() const { return present_; }
    // The watchdog's time-out, when the service asks for pings.
    std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

    // READY=1: pool mode has started.
    void ready() const;
    // STATUS=<text>: shown by `systemctl status`.
    void status(const std::string& text) const;
    // WATCHDOG=1: the miner is making progress.
    void watchdog_ping() const;

private:
    bool present_ = false;
    std::optional<std::chrono::microseconds> watchdog_;
};

// The consumer of the run's events that sets the service's STATUS= after each
// report: rate, shares, height and the pool in use.
class ServiceStatusEvents final : public MinerEvents {
public:
    // `manager` must outlive it.
    explicit ServiceStatusEvents(const ServiceManager& manager) : manager_(manager) {}

    void attempting(const PoolAttempt& attempt) override;
    void report(const ReportFigures& figures) override;

private:
    const ServiceManager& manager_;
    std::mutex lock_;
    std::string pool_;  // guarded by lock_
};

}  // namespace quenmar
