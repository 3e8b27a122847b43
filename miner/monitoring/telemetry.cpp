/*
 * Collects the run's events into one set of figures and hands out copies of them. The event
 * handlers store or count under lock_, while hash and share counts are read from counters_.
 * sample() records the hash counts at a moment, and snapshot() gets its rates by comparing the
 * counts now with such an earlier sample. Methods ending in _locked need lock_ already held and
 * must not take it again, as the mutex is not recursive. attempting() has to come before
 * connected(), which takes the pool from it.
 */
#include "telemetry.hpp"

#include <algorithm>
#include <utility>

#include "console_events.hpp"

namespace quenmar {

namespace {

// Samples older than the longest window (and a little) are dropped.
constexpr auto sample_horizon = std::chrono::minutes(16);

// Truncates: 2.9 s counts as 2.
std::int64_t whole_seconds_between(MonotonicClock::time_point from, MonotonicClock::time_point to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void LatencyHistogram::add(double seconds) {
    // Raises each bucket whose bound the time does not exceed, which makes the buckets cumulative:
    // 0.3 s counts under 0.5, 1, 2, 5 and 10. An answer of 12 s is in none of them and shows only
    // in count and sum.
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        if (seconds <= share_latency_bounds[i]) ++buckets[i];
    }
    ++count;
    sum += seconds;
}

Telemetry::Telemetry(const MiningCounters& counters, const PauseSwitch* pause)
    : started_(MonotonicClock::now()), counters_(counters), pause_(pause), last_point_at_(started_) {
    // A first sample with zero hashes means samples_ is never empty, which window_start_locked
    // relies on, and gives rates a start before the first sample().
    samples_.push_back(Sample{started_, 0, std::vector<std::uint64_t>(counters.workers(), 0)});
}

void Telemetry::attempting(const PoolAttempt& attempt) {
    std::lock_guard lock(lock_);
    pool_ = attempt.pool;
    tls_ = attempt.tls;
    backup_ = attempt.backup;
    worker_ = attempt.worker;
}

void Telemetry::connected() {
    std::lock_guard lock(lock_);
    connected_ = true;
    ++connections_;
    // A copy, because the next attempting() overwrites pool_ and backup_ while this must still
    // name the connection made.
    connection_pool_ = ConnectionPool{pool_, backup_};
}

void Telemetry::connection_ended(const EndedConnection& ended) {
    std::lock_guard lock(lock_);
    connected_ = false;
    // The job ends with its connection; memory_ is left alone, and context_released() is what
    // clears it.
    job_.reset();
    if (ended.move == PoolMove::failover) ++failovers_;
    if (auto failure = failure_of(ended)) failed_locked(*failure);
}

void Telemetry::share_latency(double seconds) {
    std::lock_guard lock(lock_);
    share_latency_.add(seconds);
    last_share_latency_s_ = seconds;
}

void Telemetry::share_answered(const Ack& ack) {
    if (!ack.accepted) return;
    std::lock_guard lock(lock_);
    last_accepted_unix_ = unix_seconds_now();
}

void Telemetry::context_released() {
    std::lock_guard lock(lock_);
    job_.reset();
    memory_ = ContextInUse{};
}

void Telemetry::context_ready(double seconds, const ContextInUse& context) {
    std::lock_guard lock(lock_);
    memory_ = context;
    ++context_builds_;
    last_build_s_ = seconds;
}

void Telemetry::job_published(const PublishedJob& job) {
    std::lock_guard lock(lock_);
    job_ = job.summary;
    memory_ = job.context;
}

void Telemetry::failure(const Failure& failure) {
    std::lock_guard lock(lock_);
    failed_locked(failure);
}

void Telemetry::failed_locked(const Failure& failure) {
    last_error_ = failure_line(failure);
    last_error_at_ = MonotonicClock::now();
}

void Telemetry::add_point_locked(MonotonicClock::time_point now, double hashrate) {
    const MiningCounts counts = counters_.counts();
    history_.push_back(HistoryPoint{unix_seconds_now(), hashrate, counts.sent, counts.accepted});
    // One point is added at a time, so removing one is enough to hold the limit: 360 points, 10 s
    // apart, make an hour.
    if (history_.size() > history_size) history_.pop_front();
    last_point_at_ = now;
}

void Telemetry::report(const ReportFigures& figures) {
    std::lock_guard lock(lock_);
    add_point_locked(MonotonicClock::now(), figures.hashrate);
}

// The oldest sample is dropped only once the one after it is also past sample_horizon. The
// 15-minute window therefore keeps a sample older than itself to start from.
void Telemetry::sample(MonotonicClock::time_point now) {
    std::lock_guard lock(lock_);
    std::vector<std::uint64_t> per_worker = counters_.hashes_per_worker();
    std::uint64_t hashes = 0;
    // Summed from the same reading as the per-worker counts, so the two agree within a sample.
    for (const std::uint64_t count : per_worker) hashes += count;
    samples_.push_back(Sample{now, hashes, std::move(per_worker)});
    // Between connections nobody reports: the chart still gets its points.
    if (!connected_ && now - last_point_at_ >= history_period) add_point_locked(now, 0.0);
    while (samples_.size() > 2 && now - samples_[1].time > sample_horizon) samples_.pop_front();
}

const Telemetry::Sample& Telemetry::window_start_locked(MonotonicClock::time_point now,
                                                        std::chrono::seconds window) const {
    const Sample* from = &samples_.front();
    // Samples are in time order, so the search stops at the first one too young. With samples aged
    // 20, 16, 11 and 6 s, a 10 s window starts at the one aged 11.
    for (const Sample& sample : samples_) {
        if (now - sample.time < window) break;
        from = &sample;
    }
    return *from;
}

double Telemetry::rate_locked(MonotonicClock::time_point now, std::chrono::seconds window,
                              std::uint64_t hashes) const {
    const Sample& from = window_start_locked(now, window);
    // Divides by the time really elapsed, not by the window: 5500 hashes since a sample 11 s old
    // give 500 per second. Soon after the start this is shorter than the window.
    const double seconds = seconds_between(from.time, now);
    if (seconds <= 0) return 0.0;
    return static_cast<double>(hashes - from.hashes) / seconds;
}

std::vector<double> Telemetry::rates_per_worker_locked(MonotonicClock::time_point now, std::chrono::seconds window,
                                                       const std::vector<std::uint64_t>& per_worker) const {
    const Sample& from = window_start_locked(now, window);
    const double seconds = seconds_between(from.time, now);
    std::vector<double> out(per_worker.size(), 0.0);
    if (seconds <= 0) return out;
    // Bounded by both vectors; a worker the sample does not have keeps a rate of 0.
    for (std::size_t i = 0; i < per_worker.size() && i < from.per_worker.size(); ++i) {
        out[i] = static_cast<double>(per_worker[i] - from.per_worker[i]) / seconds;
    }
    return out;
}

TelemetrySnapshot Telemetry::snapshot(MonotonicClock::time_point now) const {
    TelemetrySnapshot out;
    out.process = process_.read();  // outside the lock: it reads files
    std::lock_guard lock(lock_);
    out.uptime_s = whole_seconds_between(started_, now);
    out.pool = pool_;
    out.tls = tls_;
    out.connected = connected_;
    out.paused = pause_ != nullptr && pause_->paused();
    out.connections = connections_;
    out.job = job_;
    const MiningCounts counts = counters_.counts();
    // The workers' counts are a separate reading from `counts`, so the thread rates need not add
    // up exactly to rate_10s.
    out.rate_10s_per_thread = rates_per_worker_locked(now, std::chrono::seconds(10), counters_.hashes_per_worker());
    out.rate_10s = rate_locked(now, std::chrono::seconds(10), counts.hashes);
    out.rate_60s = rate_locked(now, std::chrono::seconds(60), counts.hashes);
    out.rate_15m = rate_locked(now, std::chrono::minutes(15), counts.hashes);
    out.hashes = counts.hashes;
    out.sent = counts.sent;
    out.accepted = counts.accepted;
    out.rejected = counts.rejected;
    out.unanswered = counts.unanswered;
    out.cache = memory_.cache;
    out.dataset = memory_.dataset;
    out.datasets = memory_.datasets;
    out.last_error = last_error_;
    // An error may be recorded after the caller took `now`; its age is then held at 0 instead of
    // going negative.
    out.last_error_age_s = last_error_ ? std::max<std::int64_t>(0, whole_seconds_between(last_error_at_, now)) : 0;
    out.worker = worker_;
    out.connection_pool = connection_pool_;
    out.failovers = failovers_;
    out.share_latency = share_latency_;
    out.last_share_latency_s = last_share_latency_s_;
    out.last_accepted_unix = last_accepted_unix_;
    out.context_builds = context_builds_;
    out.last_build_s = last_build_s_;
    return out;
}

std::vector<HistoryPoint> Telemetry::history() const {
    std::lock_guard lock(lock_);
    return {history_.begin(), history_.end()};
}

}  // namespace quenmar
