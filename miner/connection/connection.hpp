#pragma once
// One pool connection, from connect to the last joined thread.

#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "config.hpp"
#include "connection_end.hpp"
#include "end_reason.hpp"
#include "line_reader.hpp"
#include "pause_switch.hpp"
#include "pool_link.hpp"
#include "pool_stream.hpp"
#include "protocol.hpp"
#include "session.hpp"
#include "thread_spawn.hpp"

namespace quenmar {

// One connection to `target.address`, run once by run(). It connects (each
// attempt bounded by `config.connect_timeout_secs`), logs in, starts
// `config.threads` workers and one reporter, then reads and handles the pool's
// lines on the calling thread until the stream ends, a read fails, no line has
// come for `config.idle_timeout_secs` (when not 0), or the stay limit passes;
// then stops and joins its threads. Failure texts: "pool irraggiungibile
// (<pool>): <reason>", "lettura dalla pool: <reason>", "invio alla pool
// fallito: <reason>" when a line could not be sent, "nessuna riga dalla pool da
// <S>s", the reasons of open_pool_stream inside "pool irraggiungibile", or the
// system's text when the login cannot be sent. A job with a seed the slot has
// no context for withdraws the current job, waits until the old context is
// freed (the workers drop their VMs), then builds the new one, blocking the
// reading meanwhile: one context at a time. Everything it learns goes to
// `session.events`; the session outlives the connection.
// `reader` is the calling thread's heartbeat: beaten at every line and at
// least every reader_wake while it waits for one, and told how long the
// connect attempt, a context build or the end of the connection may take.
// Everything lent must outlive the Connection; one thread, the caller's.
class Connection {
public:
    Connection(const MinerConfig& config, const PoolTarget& target, Session& session, Heartbeat& reader);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs the connection to its end; once.
    ConnectionEnd run();

private:
    // What to do with jobs: take them in, or, once the miner is ending the
    // connection, let them pass.
    enum class Jobs { take, ignore };

    std::optional<EndReason> connect();
    void start_threads();
    EndReason read_lines(LineReader& lines);
    void end_in_order(LineReader& lines);
    void stop_threads();
    bool handle_line(std::string_view line, Jobs jobs);
    bool take_in_job(Result<DecodedJob>& decoded);
    std::shared_ptr<const RandomxContext> context_for(const Bytes& seed);
    void report_unanswered();

    const MinerConfig& config_;
    const PoolTarget& target_;
    Session& session_;
    Heartbeat& reader_;
    // They end in the reverse of this order: the threads are joined, then the
    // board leaves the pause, then the link goes, then the stream.
    std::shared_ptr<PoolStream> stream_;  // the reader's; the link shares it and takes no lock of the reader's
    std::shared_ptr<PoolLink> link_;      // shared with the workers and the reporter
    std::optional<PauseAttachment> attached_;  // a pause lasts across reconnects: the new board starts in it
    ThreadGroup threads_;
    MonotonicClock::time_point connected_at_;
    bool received_job_ = false;
};

// Connection(config, target, session, reader).run().
ConnectionEnd run_pool_connection(const MinerConfig& config, const PoolTarget& target, Session& session,
                                  Heartbeat& reader);

}  // namespace quenmar
