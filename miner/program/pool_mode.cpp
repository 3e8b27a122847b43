#include "pool_mode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "connection.hpp"
#include "console_keys.hpp"
#include "console.hpp"
#include "console_events.hpp"
#include "http_status.hpp"
#include "known_answers.hpp"
#include "numa_placement.hpp"
#include "pool_endpoint.hpp"
#include "pool_choice.hpp"
#include "service_manager.hpp"
#include "telemetry.hpp"
#include "session.hpp"
#include "texts.hpp"
#include "thread_spawn.hpp"
#include "threads.hpp"

namespace quenmar {

namespace {

// The banner's note when --tls-ca or a pin would apply to a pool reached
// without TLS, where it does nothing: the options, then those pools.
std::optional<std::string> unused_tls_note(const MinerConfig& config) {
    const TransportOptions& transport = config.transport;
    bool ca_unused = false, pins_unused = false;
    std::vector<std::string> plain_pools;
    std::vector<std::string> given{config.pool};
    given.insert(given.end(), config.backup_pools.begin(), config.backup_pools.end());
    for (const std::string& pool : given) {
        const PoolEndpoint endpoint = pool_endpoint(pool, transport.tls_for_all);
        if (endpoint.tls) continue;
        auto split = split_host_port(endpoint.address);
        const bool pinned = split ? !transport.pins_for(split.value()).empty()
                                  : std::any_of(transport.fingerprints.begin(), transport.fingerprints.end(),
                                                [](const CertificatePin& pin) { return !pin.pool; });
        if (!transport.tls_ca && !pinned) continue;
        ca_unused = ca_unused || transport.tls_ca.has_value();
        pins_unused = pins_unused || pinned;
        plain_pools.push_back(pool);
    }
    if (plain_pools.empty()) return std::nullopt;
    std::vector<std::string> options;
    if (ca_unused) options.emplace_back("--tls-ca");
    if (pins_unused) options.emplace_back("--tls-fingerprint");
    return fmt::format(texts::banner_tls_unused, fmt::join(options, " e "), fmt::join(plain_pools, ", "));
}

void print_banner(const MinerConfig& config, const DatasetPlacement& placement) {
    print_out(texts::pool_title);
    const bool tls = config.transport.tls_for_all;
    print_out(fmt::format(texts::banner_pool, shown_pool(config.pool, tls)));
    for (const std::string& backup : config.backup_pools) {
        print_out(fmt::format(texts::banner_backup, shown_pool(backup, tls)));
    }
    if (config.transport.proxy) print_out(fmt::format(texts::banner_proxy, config.transport.proxy->address));
    if (auto note = unused_tls_note(config)) print_out(*note);
    print_out(fmt::format(texts::banner_worker, config.worker));
    print_out(fmt::format(texts::banner_threads, config.threads));
    if (config.l3_advice) print_out(fmt::format(texts::l3_advice, *config.l3_advice));
    print_out(fmt::format(texts::banner_randomx, config.full_mem ? texts::banner_randomx_full : texts::banner_randomx_light));
    if (config.full_mem) print_out(texts::banner_ram);
    if (placement.nodes.size() > 1) print_out(fmt::format(texts::banner_numa, placement.nodes.size()));
    if (!config.large_pages) print_out(texts::banner_huge_pages_advice);
    if (config.http) print_out(fmt::format(texts::banner_http, config.http->text()));
    print_out("");
}

// Once a second: a sample for the hash-rate windows, and the watchdog's ping
// while every thread shows signs of life: the thread that runs the
// connections (its connect attempts, builds and waits announce how long they
// may be silent) and the live connection's workers and reporter.
[[noreturn]] void watch(Session& session, Telemetry& telemetry, const ServiceManager& manager) {
    for (;;) {
        const auto now = MonotonicClock::now();
        telemetry.sample(now);
        if (manager.watchdog() && session.liveness.all_beating(now)) {
            manager.watchdog_ping();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// The session, with a hash counter for each of `threads` workers. A count too
// large for the counters cannot be served either: the program ends as when
// the system refuses the threads.
std::unique_ptr<Session> make_session(std::uint64_t threads) {
    try {
        return std::make_unique<Session>(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc&) {
        exit_failed_spawn(ENOMEM);
    } catch (const std::length_error&) {
        exit_failed_spawn(ENOMEM);
    }
}

}  // namespace

int run_pool_mode(const MinerConfig& config, std::optional<ReloadSource> source) {
    // Before anything reaches a pool: a library that hashes wrong here would
    // have every share rejected. The light cache is gone once this returns.
    // A check that could not get its memory proves nothing either way: the
    // miner goes on, and each job says whether a context can be built.
    const HashCheck checked = check_known_answers(randomx_get_flags());
    if (checked.outcome == CheckOutcome::differs) {
        print_err(fmt::format(texts::startup_check_failed, checked.text));
        return 1;
    }
    if (checked.outcome == CheckOutcome::not_run) print_err(fmt::format(texts::startup_check_not_run, checked.text));
    // Lives as long as the loop below, which never ends: the threads that
    // read it (status endpoint, watcher, connections) never outlive it.
    std::unique_ptr<Session> owned_session = make_session(config.threads);
    Session& session = *owned_session;
    const ServiceManager manager = ServiceManager::from_environment();
    // The consumers of what happens; like the session, they live for ever.
    ConsoleEvents console;
    Telemetry telemetry(session.counters, &session.pause);
    ServiceStatusEvents service_status(manager);
    session.events.add_printer(console);
    session.events.add(telemetry);
    if (manager.present()) session.events.add(service_status);

    std::unique_ptr<StatusServer> http;
    if (config.http) {
        auto started = StatusServer::start(config, telemetry, &session.pause);
        if (!started) {
            print_err(fmt::format(texts::http_bind_failed, config.http->text(), started.error()));
            return 1;
        }
        http = std::move(started.value());
    }
    // Shared with the reload thread, which outlives this function's callers.
    const auto settings = std::make_shared<RunningSettings>(config);
    start_reload_thread(std::move(source), settings, session.events);

    session.placement = numa_placement(config);
    print_banner(config, session.placement);
    ThreadGroup watcher;
    if (http || manager.present()) {
        watcher.spawn([&session, &telemetry, &manager] {
            name_this_thread("status");
            watch(session, telemetry, manager);
        });
        watcher.release();
    }
    // A service manager that reads our output when it hears READY=1 must find the
    // banner there, not still in the console's queue.
    if (manager.present()) flush_console();
    manager.ready();
    ThreadGroup keys;
    start_console_keys(session, telemetry, keys);

    // The heartbeat of this thread, which runs every connection: the watchdog
    // stops when it is stuck, not only when a worker is.
    Heartbeat reader = session.liveness.watch(reader_allowed_silence);
    MinerConfig running = settings->current();
    PoolChoice choice(running.pool, running.backup_pools);
    for (;;) {
        // A reload applies from the next connection on; a new pool list starts again from its first.
        MinerConfig next = settings->current();
        if (next.pool != running.pool || next.backup_pools != running.backup_pools) {
            choice = PoolChoice(next.pool, next.backup_pools);
        }
        running = std::move(next);
        PoolTarget target{choice.current(), std::nullopt, choice.on_backup()};
        if (choice.on_backup() && running.failback_secs > 0) target.stay_limit = whole_seconds(running.failback_secs);
        const ConnectionEnd end = run_pool_connection(running, target, session, reader);
        const unsigned wait = choice.after(end);
        session.events.connection_ended(
            EndedConnection{end, target.address, running.pool, running.failback_secs, wait, choice.last_move()});
        reader.expect_silence(std::chrono::seconds(wait) + reader_allowed_silence);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
}

}  // namespace quenmar
