#include "connection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <variant>

#include "pool_dial.hpp"
#include "pool_endpoint.hpp"
#include "reporter.hpp"
#include "tcp_connect.hpp"
#include "texts.hpp"
#include "thread_placement.hpp"
#include "threads.hpp"
#include "time_limits.hpp"
#include "worker.hpp"

namespace quenmar {

namespace {

ContextInUse in_use(const RandomxContext& context) {
    return ContextInUse{context.cache_memory(), context.dataset_memory(), context.dataset_count()};
}

// When the connection's read loop must stop waiting for the pool.
struct ReadDeadlines {
    std::optional<std::chrono::seconds> idle;
    std::optional<MonotonicClock::time_point> leave_at;

    std::optional<MonotonicClock::time_point> next(MonotonicClock::time_point last_line) const {
        std::optional<MonotonicClock::time_point> earliest = leave_at;
        if (idle && (!earliest || last_line + *idle < *earliest)) earliest = last_line + *idle;
        return earliest;
    }
};

}  // namespace

Connection::Connection(const MinerConfig& config, const PoolTarget& target, Session& session, Heartbeat& reader)
    : config_(config), target_(target), session_(session), reader_(reader) {}

ConnectionEnd Connection::run() {
    if (std::optional<EndReason> refused = connect()) return connection_end(*refused, Served{});
    session_.events.connected();
    start_threads();
    EndReason reason = StreamEnded{};
    {
        LineReader lines(*stream_);
        reason = read_lines(lines);
    }
    // Read before the workers stop: a share that fails to go out while they
    // are being joined does not change how the connection ended.
    Served served;
    served.send_failure = link_->send_failure();
    stop_threads();
    report_unanswered();
    served.received_job = received_job_;
    served.lasted = std::chrono::duration_cast<std::chrono::seconds>(MonotonicClock::now() - connected_at_);
    return connection_end(reason, served);
}

// Opens the stream, makes the link and sends the login; the reason when
// one of them failed.
std::optional<EndReason> Connection::connect() {
    reader_.expect_silence(connect_allowance(config_.connect_timeout_secs));
    const PoolEndpoint endpoint = pool_endpoint(target_.address, config_.transport.tls_for_all);
    session_.events.attempting(PoolAttempt{target_.address, endpoint.tls, target_.backup, config_.worker});
    const auto deadline = attempt_deadline(whole_seconds(config_.connect_timeout_secs));
    auto connected = open_pool_stream(endpoint, config_.transport, deadline);
    if (!connected) return Unreachable{target_.address, connected.error()};
    connected_at_ = MonotonicClock::now();
    stream_ = std::move(connected.value());
    link_ = std::make_shared<PoolLink>(stream_, session_.counters);
    attached_.emplace(session_.pause, link_->board);
    if (auto login = link_->send_line(login_message(config_.address, config_.worker)); !login) {
        return LoginNotSent{target_.address, login.error()};
    }
    return std::nullopt;
}

void Connection::start_threads() {
    for (std::uint64_t i = 0; i < config_.threads; ++i) {
        threads_.spawn([link = link_, i, n = config_.threads, &session = session_, &config = config_] {
            name_this_thread(fmt::format("hash-{}", i));
            session.tell_placement(place_hashing_thread(config, i));
            Worker(link, i, n, {session.positions, session.liveness, session.events, session.placement}).run();
        });
    }
    threads_.spawn([link = link_, &session = session_] {
        name_this_thread("report");
        run_reporter(link, session.liveness, session.events);
    });
    threads_.release();
}

// Reads and handles lines until the stream ends, a read fails or a deadline
// passes; why it stopped.
EndReason Connection::read_lines(LineReader& lines) {
    ReadDeadlines deadlines;
    if (config_.idle_timeout_secs > 0) deadlines.idle = whole_seconds(config_.idle_timeout_secs);
    if (target_.stay_limit) deadlines.leave_at = MonotonicClock::now() + *target_.stay_limit;
    auto last_line = MonotonicClock::now();
    for (;;) {
        reader_.beat();
        // The reader wakes now and then to show it is not stuck.
        const auto due = deadlines.next(last_line);
        const auto wake = MonotonicClock::now() + reader_wake;
        auto next = lines.next_line(due && *due < wake ? *due : wake);
        if (!next) return ReadFailed{next.error()};
        if (std::holds_alternative<EndOfStream>(next.value())) return StreamEnded{};
        if (std::holds_alternative<DeadlinePassed>(next.value())) {
            const auto now = MonotonicClock::now();
            if (!due || now < *due) continue;
            if (deadlines.leave_at && now >= *deadlines.leave_at) {
                end_in_order(lines);
                return StayLimitPassed{};
            }
            return PoolSilent{config_.idle_timeout_secs};
        }
        if (handle_line(std::get<std::string_view>(next.value()), Jobs::take)) received_job_ = true;
        // A context build is the miner's time, not the pool's silence.
        last_line = MonotonicClock::now();
    }
}

// The miner ends the connection itself: nothing more is sent, the pool sees the
// end of the stream, and what it still sends is read and counted until it
// closes too or the drain limit passes. Closing with unread data would reset
// the connection and lose those acknowledgements.
void Connection::end_in_order(LineReader& lines) {
    stop_threads();
    link_->finish_sending();
    const auto give_up = MonotonicClock::now() + drain_limit;
    for (;;) {
        auto next = lines.next_line(give_up);
        if (!next || !std::holds_alternative<std::string_view>(next.value())) return;
        (void)handle_line(std::get<std::string_view>(next.value()), Jobs::ignore);
    }
}

void Connection::stop_threads() {
    link_->board.request_stop();
    reader_.expect_silence(ending_allowance);
    threads_.join_all();
}

// Handles one pool line; true when it was a valid job.
bool Connection::handle_line(std::string_view line, Jobs jobs) {
    PoolLine classified = classify_pool_line(line);
    if (auto* job = std::get_if<JobMessage>(&classified)) {
        return jobs == Jobs::take && take_in_job(job->job);
    }
    MinerEvents& events = session_.events;
    if (const auto* ack = std::get_if<Ack>(&classified)) {
        link_->counters.count_answer(ack->accepted);
        if (const auto waited = link_->share_answered()) events.share_latency(waited->count());
        events.share_answered(*ack);
    } else if (const auto* block = std::get_if<Block>(&classified)) {
        events.block_announced(*block);
    } else if (const auto* login = std::get_if<LoginResult>(&classified)) {
        events.login_answered(*login);
    } else if (const auto* notice = std::get_if<PoolNotice>(&classified)) {
        events.pool_notice(*notice);
    } else if (auto* not_json = std::get_if<NotJson>(&classified)) {
        events.failure(std::move(*not_json));
    }
    return false;  // blank or ignored lines too
}

// True when the job was valid, whether or not a context could be built for it.
bool Connection::take_in_job(Result<DecodedJob>& decoded) {
    if (!decoded) {
        session_.events.failure(JobRejected{decoded.error()});
        return false;
    }
    DecodedJob& job = decoded.value();
    auto context = context_for(job.seed);
    if (!context) return true;
    session_.events.job_published(PublishedJob{
        JobSummary{job.job_id, job.height, fmt::format("{:02x}", fmt::join(job.seed, ""))}, job.clean_jobs,
        in_use(*context)});
    link_->board.publish(std::make_shared<const PoolJob>(
        PoolJob{std::move(job.job_id), std::move(context), job.header_template, job.share_target, job.height}));
    return true;
}

// The context for `seed`: the slot's when the seed bytes match, else a new one
// that replaces it. The old one goes first: its job is withdrawn, so the
// workers drop it with their VMs, and the slot waits for the last of them.
// Nothing on failure, with the failure reported.
std::shared_ptr<const RandomxContext> Connection::context_for(const Bytes& seed) {
    ContextSlot& slot = session_.slot;
    if (auto held = slot.holding(seed)) return held;
    session_.events.context_building(config_.full_mem);
    const auto start = MonotonicClock::now();
    const auto release_limit = std::chrono::duration_cast<std::chrono::seconds>(slot.release_limit());
    reader_.expect_silence(release_limit + context_build_allowance);
    if (slot.holds_any()) {
        link_->board.withdraw();
        session_.events.context_released();
        if (!slot.release()) session_.events.failure(ContextStillHeld{release_limit});
    }
    ContextBuild build = slot.build({.seed = seed,
                                     .full_mem = config_.full_mem,
                                     .large_pages = config_.large_pages,
                                     .placement = session_.placement,
                                     .fill_thread_start = [&config = config_, &session = session_] {
                                         session.tell_placement(place_dataset_thread(config));
                                     }});
    for (const PagesFallback fallback : build.fallbacks) session_.events.pages_fallback(fallback);
    if (build.binding_refused && !session_.binding_refusal_said) {
        session_.events.binding_refused(*build.binding_refused);
        session_.binding_refusal_said = true;
    }
    if (!build.context) {
        session_.events.failure(JobRejected{fmt::format(texts::job_build_failed, build.context.error())});
        return nullptr;
    }
    const auto& context = build.context.value();
    session_.events.context_ready(seconds_between(start, MonotonicClock::now()), in_use(*context));
    return context;
}

// Shares of the connection that got no answer: counted, and reported.
void Connection::report_unanswered() {
    if (const std::uint64_t unanswered = link_->counters.count_unanswered_since(link_->at_start)) {
        session_.events.shares_unanswered(unanswered);
    }
}

ConnectionEnd run_pool_connection(const MinerConfig& config, const PoolTarget& target, Session& session,
                                  Heartbeat& reader) {
    return Connection(config, target, session, reader).run();
}

}  // namespace quenmar
