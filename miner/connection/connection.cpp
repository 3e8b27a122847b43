#include "connection.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <thread>
#include <variant>

#include "clock.hpp"
#include "line_reader.hpp"
#include "tcp_connect.hpp"
#include "pool_dial.hpp"
#include "pool_endpoint.hpp"
#include "pool_link.hpp"
#include "protocol.hpp"
#include "reporter.hpp"
#include "texts.hpp"
#include "thread_placement.hpp"
#include "thread_spawn.hpp"
#include "threads.hpp"
#include "time_limits.hpp"
#include "worker.hpp"

namespace quenmar {

namespace {

ContextInUse in_use(const RandomxContext& context) {
    return ContextInUse{context.cache_memory(), context.dataset_memory(), context.dataset_count()};
}

// The context for `seed`: the slot's when the seed bytes match, else a new one
// that replaces it. The old one goes first: its job is withdrawn, so the
// workers drop it with their VMs, and the slot waits for the last of them.
// Nothing on failure, with the failure reported.
std::shared_ptr<const RandomxContext> context_for(const Bytes& seed, const MinerConfig& config, Session& session,
                                                  JobBoard& board, Heartbeat& reader) {
    ContextSlot& slot = session.slot;
    if (auto held = slot.holding(seed)) return held;
    session.events.context_building(config.full_mem);
    const auto start = MonotonicClock::now();
    const auto release_limit = std::chrono::duration_cast<std::chrono::seconds>(slot.release_limit());
    reader.expect_silence(release_limit + context_build_allowance);
    if (slot.holds_any()) {
        board.withdraw();
        session.events.context_released();
        if (!slot.release()) session.events.failure(ContextStillHeld{release_limit});
    }
    ContextBuild build = slot.build(seed, config.full_mem, config.large_pages, session.placement,
                                    [&config, &session] { session.tell_placement(place_dataset_thread(config)); });
    for (const PagesFallback fallback : build.fallbacks) session.events.pages_fallback(fallback);
    if (build.binding_refused && !session.binding_refusal_said) {
        session.events.binding_refused(*build.binding_refused);
        session.binding_refusal_said = true;
    }
    if (!build.context) {
        session.events.failure(JobRejected{fmt::format(texts::job_build_failed, build.context.error())});
        return nullptr;
    }
    const auto& context = build.context.value();
    session.events.context_ready(seconds_between(start, MonotonicClock::now()), in_use(*context));
    return context;
}

// True when the job was valid, whether or not a context could be built for it.
bool take_in_job(Result<DecodedJob>& decoded, const MinerConfig& config, Session& session, JobBoard& board,
                 Heartbeat& reader) {
    if (!decoded) {
        session.events.failure(JobRejected{decoded.error()});
        return false;
    }
    DecodedJob& job = decoded.value();
    auto context = context_for(job.seed, config, session, board, reader);
    if (!context) return true;
    session.events.job_published(PublishedJob{
        JobSummary{job.job_id, job.height, fmt::format("{:02x}", fmt::join(job.seed, ""))}, job.clean_jobs,
        in_use(*context)});
    board.publish(std::make_shared<const PoolJob>(
        PoolJob{std::move(job.job_id), std::move(context), job.header_template, job.share_target, job.height}));
    return true;
}

// What to do with jobs: take them in, or, once the miner is ending the
// connection, let them pass.
enum class Jobs { take, ignore };

// Handles one pool line; true when it was a valid job.
bool handle_line(std::string_view line, const MinerConfig& config, Session& session, PoolLink& link, Jobs jobs,
                 Heartbeat& reader) {
    PoolLine classified = classify_pool_line(line);
    if (auto* job = std::get_if<JobMessage>(&classified)) {
        return jobs == Jobs::take && take_in_job(job->job, config, session, link.board, reader);
    }
    if (const auto* ack = std::get_if<Ack>(&classified)) {
        link.counters.count_answer(ack->accepted);
        if (const auto waited = link.share_answered()) session.events.share_latency(waited->count());
        session.events.share_answered(*ack);
    } else if (const auto* block = std::get_if<Block>(&classified)) {
        session.events.block_announced(*block);
    } else if (const auto* login = std::get_if<LoginResult>(&classified)) {
        session.events.login_answered(*login);
    } else if (const auto* notice = std::get_if<PoolNotice>(&classified)) {
        session.events.pool_notice(*notice);
    } else if (auto* not_json = std::get_if<NotJson>(&classified)) {
        session.events.failure(std::move(*not_json));
    }
    return false;  // blank or ignored lines too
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

ConnectionEnd failed(std::string error) {
    ConnectionEnd end;
    end.kind = ConnectionEnd::Kind::failed;
    end.error = std::move(error);
    return end;
}

// The miner ends the connection itself: nothing more is sent, the pool sees the
// end of the stream, and what it still sends is read and counted until it
// closes too or the drain limit passes. Closing with unread data would reset
// the connection and lose those acknowledgements.
void end_in_order(LineReader& lines, ThreadGroup& threads, const MinerConfig& config, Session& session,
                  PoolLink& link, Heartbeat& reader) {
    link.board.request_stop();
    reader.expect_silence(ending_allowance);
    threads.join_all();
    link.finish_sending();
    const auto give_up = MonotonicClock::now() + drain_limit;
    for (;;) {
        auto next = lines.next_line(give_up);
        if (!next || !std::holds_alternative<std::string_view>(next.value())) return;
        (void)handle_line(std::get<std::string_view>(next.value()), config, session, link, Jobs::ignore, reader);
    }
}

// Shares of the connection that got no answer: counted, and printed.
void report_unanswered(PoolLink& link, MinerEvents& events) {
    if (const std::uint64_t unanswered = link.counters.count_unanswered_since(link.at_start)) {
        events.shares_unanswered(unanswered);
    }
}

}  // namespace

ConnectionEnd run_pool_connection(const MinerConfig& config, const PoolTarget& target, Session& session,
                                  Heartbeat& reader) {
    reader.expect_silence(connect_allowance(config.connect_timeout_secs));
    const PoolEndpoint endpoint = pool_endpoint(target.address, config.transport.tls_for_all);
    session.events.attempting(PoolAttempt{target.address, endpoint.tls, target.backup, config.worker});
    const auto deadline = attempt_deadline(whole_seconds(config.connect_timeout_secs));
    auto connected = open_pool_stream(endpoint, config.transport, deadline);
    if (!connected) return failed(fmt::format(texts::unreachable, target.address, connected.error()));
    const auto connected_at = MonotonicClock::now();
    // The reader and the link share the stream; reading takes no lock of the link's.
    const std::shared_ptr<PoolStream> stream = std::move(connected.value());
    auto link = std::make_shared<PoolLink>(stream, session.counters);
    // A pause lasts across reconnects: the new board starts in it.
    const PauseAttachment attached(session.pause, link->board);
    if (auto login = link->send_line(login_message(config.address, config.worker)); !login) {
        return failed(fmt::format(texts::login_send_failed, target.address, login.error()));
    }

    session.events.connected();
    ThreadGroup threads;
    for (std::uint64_t i = 0; i < config.threads; ++i) {
        threads.spawn([link, i, n = config.threads, &session, &config] {
            name_this_thread(fmt::format("hash-{}", i));
            session.tell_placement(place_hashing_thread(config, i));
            run_worker(link, i, n, session.positions, session.liveness, session.events, session.placement);
        });
    }
    threads.spawn([link, &session] {
        name_this_thread("report");
        run_reporter(link, session.liveness, session.events);
    });
    threads.release();

    ReadDeadlines deadlines;
    if (config.idle_timeout_secs > 0) deadlines.idle = whole_seconds(config.idle_timeout_secs);
    if (target.stay_limit) deadlines.leave_at = MonotonicClock::now() + *target.stay_limit;
    ConnectionEnd end;
    end.kind = ConnectionEnd::Kind::closed_by_pool;
    bool received_job = false;
    {
        LineReader lines(*stream);
        auto last_line = MonotonicClock::now();
        for (;;) {
            reader.beat();
            // The reader wakes now and then to show it is not stuck.
            const auto due = deadlines.next(last_line);
            const auto wake = MonotonicClock::now() + reader_wake;
            auto next = lines.next_line(due && *due < wake ? *due : wake);
            if (!next) {
                end = failed(fmt::format(texts::read_failed, next.error()));
                break;
            }
            if (std::holds_alternative<EndOfStream>(next.value())) break;
            if (std::holds_alternative<DeadlinePassed>(next.value())) {
                const auto now = MonotonicClock::now();
                if (!due || now < *due) continue;
                if (deadlines.leave_at && now >= *deadlines.leave_at) {
                    end.kind = ConnectionEnd::Kind::stay_limit;
                    end_in_order(lines, threads, config, session, *link, reader);
                } else {
                    end = failed(fmt::format(texts::pool_silent, config.idle_timeout_secs));
                }
                break;
            }
            if (handle_line(std::get<std::string_view>(next.value()), config, session, *link, Jobs::take, reader)) {
                received_job = true;
            }
            // A context build is the miner's time, not the pool's silence.
            last_line = MonotonicClock::now();
        }
    }
    // A failed send shut the socket down, which the reader saw as an end of
    // stream: the connection failed, it was not closed by the pool.
    if (auto failure = link->send_failure(); failure && end.kind == ConnectionEnd::Kind::closed_by_pool) {
        end = failed(fmt::format(texts::send_failed, *failure));
    }
    link->board.request_stop();
    reader.expect_silence(ending_allowance);
    threads.join_all();
    report_unanswered(*link, session.events);
    end.received_job = received_job;
    end.lasted = std::chrono::duration_cast<std::chrono::seconds>(MonotonicClock::now() - connected_at);
    return end;
}

}  // namespace quenmar
