/*
 * Runs one pool connection from connect to shutdown. The calling thread logs in, starts the
 * workers and a reporter, then reads and handles the pool's lines until the stream ends or a read
 * fails. A job line is decoded, paired with the RandomX context for its seed and published on the
 * link's board, while acks feed the link's stats. The context slot belongs to the caller, so a
 * later connection on the same seed can reuse it. On the way out, the stop request must come
 * before the join.
 */
#include "connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "clock.hpp"
#include "console.hpp"
#include "line_reader.hpp"
#include "pool_address.hpp"
#include "pool_link.hpp"
#include "pool_notices.hpp"
#include "protocol.hpp"
#include "reporter.hpp"
#include "texts.hpp"
#include "thread_spawn.hpp"
#include "unique_fd.hpp"
#include "worker.hpp"

namespace quenmar {

namespace {

// The results are discarded on purpose: a socket that refuses an option still works with the
// system's defaults.
void tune_socket(int fd) {
    // Shares must leave at once; a stalled pool may hold a writer 20 s at most.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const timeval send_timeout{20, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

// The context for `seed`: the slot's when the seed bytes match, else a new one
// that replaces it. Nothing on failure, with the job already reported.
std::shared_ptr<const RandomxContext> context_for(const Bytes& seed, const MinerConfig& config,
                                                  ContextSlot& slot) {
    if (slot.context && slot.context->seed() == seed) return slot.context;
    print_out(fmt::format(texts::seed_building, config.full_mem ? texts::seed_building_dataset : ""));
    const auto start = MonotonicClock::now();
    ContextBuild build = RandomxContext::build(seed, config.full_mem, config.large_pages);
    // Printed before the result is checked, so the fallbacks show up whether or not the build
    // succeeded.
    for (const PagesFallback fallback : build.fallbacks) print_err(fallback_notice(fallback));
    if (!build.context) {
        print_err(fmt::format(texts::job_rejected, fmt::format(texts::job_build_failed, build.context.error())));
        return nullptr;
    }
    print_out(fmt::format(texts::seed_ready, seconds_between(start, MonotonicClock::now())));
    // The slot changes only after a successful build; a failed one leaves the previous context in
    // place for jobs that still use its seed.
    slot.context = std::move(build.context.value());
    return slot.context;
}

// A job that cannot be decoded or has no context is dropped before publish, so the board keeps
// what it had.
void take_in_job(const Json& object, const MinerConfig& config, ContextSlot& slot, JobBoard& board) {
    auto decoded = decode_job(object);
    if (!decoded) {
        print_err(fmt::format(texts::job_rejected, decoded.error()));
        return;
    }
    DecodedJob& job = decoded.value();
    auto context = context_for(job.seed, config, slot);
    if (!context) return;
    if (job.clean_jobs) print_out(fmt::format(texts::new_block, job.height));
    // The job holds its own reference to the context, so whoever still holds the job can go on
    // using that context after the slot has moved to another seed.
    board.publish(std::make_shared<const PoolJob>(
        PoolJob{std::move(job.job_id), std::move(context), job.header_template, job.share_target, job.height}));
}

void handle_line(std::string_view line, const MinerConfig& config, ContextSlot& slot, PoolLink& link) {
    PoolLine classified = classify_pool_line(line);
    if (const auto* not_json = std::get_if<NotJson>(&classified)) {
        print_err(not_json_line(not_json->description));
        return;
    }
    const auto* message = std::get_if<PoolMessage>(&classified);
    if (message == nullptr) return;  // blank or ignored
    const Json& object = message->object;
    switch (message->kind) {
        case PoolMessageKind::job:
            // This runs on the reading thread: when the seed is new, the following lines wait
            // until the context is built.
            take_in_job(object, config, slot, link.board);
            break;
        case PoolMessageKind::ack:
            if (ack_accepted(object)) {
                // Relaxed order is enough because the counter publishes no other data.
                link.stats.shares_accepted.fetch_add(1, std::memory_order_relaxed);
            } else {
                print_out(rejected_ack_line(object));
            }
            break;
        case PoolMessageKind::block:
            print_out(block_announcement(object));
            break;
        case PoolMessageKind::login_result:
            print_out(login_result_line(object));
            break;
        case PoolMessageKind::error:
        // Both kinds are just printed; the connection goes on until the reader sees its end.
        case PoolMessageKind::pool_suspended:
            print_out(pool_message_line(object));
            break;
    }
}

}  // namespace

// Returns ok when the stream ends with no read or send failure, and an error otherwise. Failures
// up to the login return before any thread exists, so they need no stop or join.
Status run_pool_connection(const MinerConfig& config, ContextSlot& slot) {
    auto connected = connect_to_pool(config.pool);
    if (!connected) return Error{fmt::format(texts::unreachable, config.pool, connected.error())};
    UniqueFd write_socket = std::move(connected.value());
    tune_socket(write_socket.get());

    // Reading has its own descriptor, so it never waits on the send lock.
    UniqueFd read_socket(::fcntl(write_socket.get(), F_DUPFD_CLOEXEC, 0));
    // The duplicate refers to the same socket, so a shutdown made through the link's descriptor
    // also ends the reads here.
    if (!read_socket) return Error{system_error_text(errno)};
    auto link = std::make_shared<PoolLink>(std::move(write_socket));
    // The login goes out before the workers start, so no share can precede it.
    if (auto login = link->send_line(login_message(config.address, config.worker)); !login) return login;

    ThreadGroup threads;
    for (std::uint64_t i = 0; i < config.threads; ++i) {
        // Each thread holds its own reference to the link, and gets its index and the thread
        // count.
        threads.spawn([link, i, n = config.threads] { run_worker(link, i, n); });
    }
    threads.spawn([link] { run_reporter(link); });
    threads.release();

    Status outcome = ok_status();
    {
        LineReader reader(read_socket.get());
        for (;;) {
            auto line = reader.next_line();
            // Two levels are tested: a failed result is a read error, while a good result without
            // a line is the end of the stream and leaves the outcome ok.
            if (!line) {
                outcome = Error{fmt::format(texts::read_failed, line.error())};
                break;
            }
            if (!line.value()) break;
            handle_line(*line.value(), config, slot, *link);
        }
    }
    read_socket.reset();
    // A failed send shut the socket down, which the reader saw as an end of
    // stream: the connection failed, it was not closed by the pool.
    if (auto failure = link->send_failure(); failure && outcome.ok()) {
        outcome = Error{fmt::format(texts::send_failed, *failure)};
    }
    // Without this request first, join_all would wait for threads that nobody had told to finish.
    link->board.request_stop();
    threads.join_all();
    return outcome;
}

}  // namespace quenmar
