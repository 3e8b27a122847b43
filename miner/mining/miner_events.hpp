#pragma once
// What the pool-mode run tells whoever watches it. The run reports each event
// once, as a value, to the one MinerEvents it is given; the console printer,
// the status (telemetry) and the service manager are each one consumer and
// take the events they show. Nobody learns what happened by reading the
// console.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connection_end.hpp"
#include "protocol.hpp"
#include "randomx.hpp"
#include "running_settings.hpp"
#include "thread_placement.hpp"

namespace quenmar {

// A connection attempt: the pool as given ("host:port", or with "tls://").
struct PoolAttempt {
    std::string pool;
    bool tls = false;     // the connection runs TLS
    bool backup = false;  // one of --backup-pool, not --pool
    std::string worker{};  // the name this connection logs in with
};

// A connection that ended, and what the reconnect loop does next.
struct EndedConnection {
    ConnectionEnd end;
    std::string pool;            // the pool it was made to
    std::string primary;         // --pool, which a failback returns to
    std::uint64_t failback_secs; // --failback, for the failback's line
    unsigned wait_secs;          // before the next attempt
    PoolMove move = PoolMove::none;  // whether the next attempt goes to another pool, and why
};

// What backs the context in use.
struct ContextInUse {
    std::optional<MemoryKind> cache, dataset;
    std::size_t datasets = 0;  // one per NUMA node in full-memory mode, 0 in light mode
};

// The job being mined, as the status shows it.
struct JobSummary {
    std::string job_id;
    std::int64_t height;  // -1 when the pool gave none
    std::string seed_hex;
};

struct PublishedJob {
    JobSummary summary;
    bool clean_jobs;  // the pool says a new block came
    ContextInUse context;
};

// The figures of one report (the status line every period), the connection's own.
struct ReportFigures {
    std::uint64_t elapsed_secs;  // since the connection's reporter started
    double hashrate;             // hashes per second over the period
    std::uint64_t accepted;
    std::uint64_t sent;
    std::int64_t height;
};

// --config's file read again: the next connection runs with it; the settings
// that only a restart changes keep their values meanwhile.
struct ConfigReloaded {
    std::string path;
    std::vector<RestartOnly> restart_only;
};

// Failures: each is printed as a "[!!] " line and is the status's last error.
struct ConnectionFailed {  // the reconnect loop's retry
    std::string error;
    unsigned wait_secs;
};
struct JobRejected {
    std::string reason;
};
struct VmRetry {
    std::uint64_t worker;
    std::string error;
};
struct ShareSendFailed {
    std::string error;
};
struct ReloadFailed {
    std::string path;
    std::string error;
};
// The old context outlived the wait for its release; the new one is built anyway.
struct ContextStillHeld {
    std::chrono::seconds waited;
};
using Failure = std::variant<ConnectionFailed, JobRejected, NotJson, VmRetry, ShareSendFailed, ReloadFailed,
                             ContextStillHeld>;

// Every method does nothing unless a consumer overrides it. Called from the
// threads named above each group; a consumer that several threads reach guards
// its own state.
class MinerEvents {
public:
    virtual ~MinerEvents() = default;

    // ---- The thread that runs the connections
    virtual void attempting(const PoolAttempt&) {}
    // Connected, and the login sent.
    virtual void connected() {}
    virtual void connection_ended(const EndedConnection&) {}
    // The pool's messages other than jobs.
    // Seconds from a share's submit to the pool's answer, measured on the
    // monotonic clock; reported just before that answer's share_answered.
    // Answers come in the order of the shares: an answer with no share
    // waiting gets none.
    virtual void share_latency(double /*seconds*/) {}
    virtual void share_answered(const Ack&) {}
    virtual void block_announced(const Block&) {}
    virtual void login_answered(const LoginResult&) {}
    virtual void pool_notice(const PoolNotice&) {}
    // Shares of the ended connection that the pool never answered.
    virtual void shares_unanswered(std::uint64_t) {}
    // A new seed: the old context let go, the new one being built.
    virtual void context_building(bool /*with_dataset*/) {}
    virtual void context_released() {}
    virtual void pages_fallback(PagesFallback) {}
    // The first NUMA binding the system refused (the build went on unbound).
    virtual void binding_refused(const std::string& /*why*/) {}
    virtual void context_ready(double /*seconds*/, const ContextInUse&) {}
    virtual void job_published(const PublishedJob&) {}

    // ---- The reporter
    virtual void report(const ReportFigures&) {}

    // ---- Whoever pauses or resumes (the status endpoint's thread, the terminal
    // keys' thread), one change at a time and in their order: hashing paused
    // (true) or resumed (false).
    virtual void pause_changed(bool /*paused*/) {}

    // ---- The reload thread (SIGHUP): the file read again, what only a restart
    // changes; or a signal with no file to read.
    virtual void config_reloaded(const ConfigReloaded&) {}
    virtual void nothing_to_reload() {}

    // ---- A hashing or dataset thread as it starts: what the system refused of
    // its placement, each kind once a run (tell_placement).
    virtual void placement_refused(const Placement&) {}

    // ---- Any thread: the connections', a worker, the reload thread
    virtual void failure(const Failure&) {}
};

// Reports to `events` what the system refused of a thread's placement and
// `refusals` had not seen yet: each kind once a run, from any thread.
inline void tell_placement(PlacementRefusals& refusals, const Placement& placement, MinerEvents& events) {
    const Placement untold = refusals.take(placement);
    if (untold.priority || untold.affinity) events.placement_refused(untold);
}

// Hands each event to every consumer, in the order they were added, and then
// to the printers: whoever has read a printed line finds what it says in the
// status already. Consumers and printers are added before the first event,
// from one thread; the fanout never owns them.
class EventFanout final : public MinerEvents {
public:
    void add(MinerEvents& consumer) { consumers_.push_back(&consumer); }
    void add_printer(MinerEvents& printer) { printers_.push_back(&printer); }

    void attempting(const PoolAttempt& e) override { each([&](MinerEvents& c) { c.attempting(e); }); }
    void connected() override { each([](MinerEvents& c) { c.connected(); }); }
    void connection_ended(const EndedConnection& e) override { each([&](MinerEvents& c) { c.connection_ended(e); }); }
    void share_latency(double s) override { each([&](MinerEvents& c) { c.share_latency(s); }); }
    void share_answered(const Ack& e) override { each([&](MinerEvents& c) { c.share_answered(e); }); }
    void block_announced(const Block& e) override { each([&](MinerEvents& c) { c.block_announced(e); }); }
    void login_answered(const LoginResult& e) override { each([&](MinerEvents& c) { c.login_answered(e); }); }
    void pool_notice(const PoolNotice& e) override { each([&](MinerEvents& c) { c.pool_notice(e); }); }
    void shares_unanswered(std::uint64_t n) override { each([&](MinerEvents& c) { c.shares_unanswered(n); }); }
    void context_building(bool d) override { each([&](MinerEvents& c) { c.context_building(d); }); }
    void context_released() override { each([](MinerEvents& c) { c.context_released(); }); }
    void pages_fallback(PagesFallback f) override { each([&](MinerEvents& c) { c.pages_fallback(f); }); }
    void binding_refused(const std::string& w) override { each([&](MinerEvents& c) { c.binding_refused(w); }); }
    void context_ready(double s, const ContextInUse& e) override {
        each([&](MinerEvents& c) { c.context_ready(s, e); });
    }
    void job_published(const PublishedJob& e) override { each([&](MinerEvents& c) { c.job_published(e); }); }
    void report(const ReportFigures& e) override { each([&](MinerEvents& c) { c.report(e); }); }
    void pause_changed(bool p) override { each([&](MinerEvents& c) { c.pause_changed(p); }); }
    void config_reloaded(const ConfigReloaded& e) override { each([&](MinerEvents& c) { c.config_reloaded(e); }); }
    void nothing_to_reload() override { each([](MinerEvents& c) { c.nothing_to_reload(); }); }
    void placement_refused(const Placement& e) override { each([&](MinerEvents& c) { c.placement_refused(e); }); }
    void failure(const Failure& e) override { each([&](MinerEvents& c) { c.failure(e); }); }

private:
    template <typename Call>
    void each(Call call) {
        for (MinerEvents* consumer : consumers_) call(*consumer);
        for (MinerEvents* printer : printers_) call(*printer);
    }
    std::vector<MinerEvents*> consumers_;
    std::vector<MinerEvents*> printers_;
};

}  // namespace quenmar
