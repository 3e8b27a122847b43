#pragma once
// What the miner has done since it started, across connections: the figures
// behind the HTTP status, the Prometheus metrics, the history chart and the
// service manager's status line.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "miner_events.hpp"
#include "mining_counters.hpp"
#include "pause_switch.hpp"
#include "process_figures.hpp"
#include "randomx.hpp"

namespace quenmar {

// One report of the status thread, kept for the history chart.
struct HistoryPoint {
    std::int64_t unix_time;
    double hashrate;        // of the report's period, as the status line shows it
    std::uint64_t sent;     // shares since the miner started
    std::uint64_t accepted;
};

// The upper bounds, in seconds, of the share latency's buckets (and +Inf).
inline constexpr std::array<double, 10> share_latency_bounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10};

// Times from a share's submit to the pool's answer, since the miner started.
struct LatencyHistogram {
    // buckets[i]: the answers that took at most share_latency_bounds[i].
    std::array<std::uint64_t, share_latency_bounds.size()> buckets{};
    std::uint64_t count = 0;  // every answer timed (the +Inf bucket)
    double sum = 0;           // their seconds added up

    void add(double seconds);
};

// The pool of a connection, and whether it was --pool or a backup.
struct ConnectionPool {
    std::string pool;
    bool backup = false;
};

struct TelemetrySnapshot {
    std::int64_t uptime_s;
    std::string pool;  // the pool in use, or being tried
    bool tls = false;  // that pool's connection runs TLS
    bool connected;
    bool paused = false;  // hashing paused by the operator
    std::uint64_t connections;  // made since start
    std::optional<JobSummary> job;
    double rate_10s, rate_60s, rate_15m;  // hashes per second over measured time
    std::vector<double> rate_10s_per_thread;  // the same, thread by thread, in thread order
    std::uint64_t hashes, sent, accepted, rejected;  // since start
    std::uint64_t unanswered;  // shares sent that the pool never answered, in ended connections
    std::optional<MemoryKind> cache, dataset;
    std::uint64_t datasets;  // held now: 0 in light mode or without a context, one per NUMA node in use
    std::optional<std::string> last_error;  // the last failure line printed
    std::int64_t last_error_age_s;
    std::string worker;  // the name the last connection attempt logs in with
    std::optional<ConnectionPool> connection_pool;  // of the current connection, or the last one made
    std::uint64_t failovers = 0;  // moves to another pool that were not a failback
    LatencyHistogram share_latency;
    std::optional<double> last_share_latency_s;
    std::optional<std::int64_t> last_accepted_unix;  // when the pool last accepted a share, Unix seconds
    std::uint64_t context_builds = 0;  // contexts built since start
    std::optional<double> last_build_s;  // how long the last one took
    ProcessFigures process;
};

// One per process, owned by the pool-mode run: a consumer of its events.
// Every call takes one lock, held only to copy or update these figures; any
// thread.
class Telemetry final : public MinerEvents {
public:
    // The history holds one hour of points, one every 10 s: a report's, or
    // while no connection reports, one with a rate of 0.
    static constexpr std::size_t history_size = 360;
    static constexpr std::chrono::seconds history_period{10};

    // Reads the session's `counters`, which must outlive it, and holds two
    // descriptors of /proc (ProcessReader) for the process figures.
    // `pause`, when given, must outlive the telemetry; /status shows its state.
    explicit Telemetry(const MiningCounters& counters, const PauseSwitch* pause = nullptr);

    // ---- Events
    void attempting(const PoolAttempt& attempt) override;
    void connected() override;
    // Not connected any more; a failed connection is the last error; a
    // failover is counted.
    void connection_ended(const EndedConnection& ended) override;
    // One more observation of the share latency's histogram.
    void share_latency(double seconds) override;
    // An accepted share's wall-clock time.
    void share_answered(const Ack& ack) override;
    // The old context and its job are gone while the new one is built.
    void context_released() override;
    void context_ready(double seconds, const ContextInUse& context) override;
    void job_published(const PublishedJob& job) override;
    // A point of the history.
    void report(const ReportFigures& figures) override;
    // The last error, worded as the console prints it.
    void failure(const Failure& failure) override;

    // ---- A sampler, about once a second, for the windows of the hash rate
    // (and the history's points between connections)
    void sample(MonotonicClock::time_point now);

    // ---- Readers
    TelemetrySnapshot snapshot(MonotonicClock::time_point now) const;
    std::vector<HistoryPoint> history() const;

private:
    struct Sample {
        MonotonicClock::time_point time;
        std::uint64_t hashes;
        std::vector<std::uint64_t> per_worker;
    };
    void failed_locked(const Failure& failure);
    void add_point_locked(MonotonicClock::time_point now, double hashrate);
    // The newest sample at least `window` old, or the oldest there is.
    const Sample& window_start_locked(MonotonicClock::time_point now, std::chrono::seconds window) const;
    // Hashes per second over `window`, `hashes` being the count now.
    double rate_locked(MonotonicClock::time_point now, std::chrono::seconds window, std::uint64_t hashes) const;
    // Each worker's hashes per second over `window`, `per_worker` being the counts now.
    std::vector<double> rates_per_worker_locked(MonotonicClock::time_point now, std::chrono::seconds window,
                                                const std::vector<std::uint64_t>& per_worker) const;

    const MonotonicClock::time_point started_;
    const MiningCounters& counters_;
    const PauseSwitch* const pause_;
    const ProcessReader process_;  // read outside the lock
    mutable std::mutex lock_;
    // Everything below is guarded by lock_.
    std::string pool_;
    bool tls_ = false;
    bool backup_ = false;  // pool_ is a backup
    std::string worker_;
    bool connected_ = false;
    std::optional<ConnectionPool> connection_pool_;
    std::uint64_t failovers_ = 0;
    LatencyHistogram share_latency_;
    std::optional<double> last_share_latency_s_;
    std::optional<std::int64_t> last_accepted_unix_;
    std::uint64_t context_builds_ = 0;
    std::optional<double> last_build_s_;
    std::uint64_t connections_ = 0;
    std::optional<JobSummary> job_;
    ContextInUse memory_;  // of the context in use; nothing without one
    std::optional<std::string> last_error_;
    MonotonicClock::time_point last_error_at_;
    std::deque<Sample> samples_;
    std::deque<HistoryPoint> history_;
    MonotonicClock::time_point last_point_at_;
};

}  // namespace quenmar
