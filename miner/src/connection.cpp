#include "connection.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "console.hpp"
#include "line_reader.hpp"
#include "pool_address.hpp"
#include "pool_link.hpp"
#include "pool_notices.hpp"
#include "protocol.hpp"
#include "reporter.hpp"
#include "thread_spawn.hpp"
#include "worker.hpp"

namespace {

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
    print_out(fmt::format("[seme] nuova epoca RandomX — inizializzo{}…",
                          config.full_mem ? " il dataset (~2 GB, ci vuole qualche decina di secondi)" : ""));
    const auto start = MonotonicClock::now();
    auto built = RandomxContext::build(seed, config.full_mem, config.large_pages);
    if (!built) {
        print_err("[!!] job scartato: RandomX: " + built.error());
        return nullptr;
    }
    print_out(fmt::format("[seme] pronto in {:.1f}s", seconds_between(start, MonotonicClock::now())));
    slot.context = std::move(built.value());
    return slot.context;
}

void take_in_job(const Json& object, const MinerConfig& config, ContextSlot& slot, JobBoard& board) {
    auto decoded = decode_job(object);
    if (!decoded) {
        print_err("[!!] job scartato: " + decoded.error());
        return;
    }
    DecodedJob& job = decoded.value();
    auto context = context_for(job.seed, config, slot);
    if (!context) return;
    if (job.clean_jobs) print_out(fmt::format("[job] nuovo blocco: altezza {}", job.height));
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
            take_in_job(object, config, slot, link.board);
            break;
        case PoolMessageKind::ack:
            if (ack_accepted(object)) {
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
        case PoolMessageKind::pool_suspended:
            print_out(pool_message_line(object));
            break;
    }
}

}  // namespace

Status run_pool_connection(const MinerConfig& config, ContextSlot& slot) {
    auto connected = connect_to_pool(config.pool);
    if (!connected) return Error{fmt::format("pool irraggiungibile ({}): {}", config.pool, connected.error())};
    const int write_fd = connected.value();
    tune_socket(write_fd);

    // Reading has its own descriptor, so it never waits on the send lock.
    const int read_fd = ::fcntl(write_fd, F_DUPFD_CLOEXEC, 0);
    if (read_fd < 0) {
        const int err = errno;
        ::close(write_fd);
        return Error{system_error_text(err)};
    }
    auto link = std::make_shared<PoolLink>(write_fd);
    if (auto login = link->send_line(login_message(config.address, config.worker)); !login) {
        link.reset();
        ::close(read_fd);
        return login;
    }

    ThreadGroup threads;
    for (std::uint64_t i = 0; i < config.threads; ++i) {
        threads.spawn([link, i, n = config.threads] { run_worker(link, i, n); });
    }
    threads.spawn([link] { run_reporter(link); });
    threads.release();

    Status outcome = ok_status();
    {
        LineReader reader(read_fd);
        for (;;) {
            auto line = reader.next_line();
            if (!line) {
                outcome = Error{"lettura dalla pool: " + line.error()};
                break;
            }
            if (!line.value()) break;
            handle_line(*line.value(), config, slot, *link);
        }
    }
    ::close(read_fd);
    // A failed send shut the socket down, which the reader saw as an end of
    // stream: the connection failed, it was not closed by the pool.
    if (auto failure = link->send_failure(); failure && outcome.ok()) {
        outcome = Error{"invio alla pool fallito: " + *failure};
    }
    link->board.request_stop();
    threads.join_all();
    link.reset();
    return outcome;
}
