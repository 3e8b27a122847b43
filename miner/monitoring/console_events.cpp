/*
 * Turns each event of the run into text and prints it at once, keeping no state between calls.
 * Ordinary events go to print_out, failures and fallbacks to print_err. Failures share one path:
 * failure() prints what failure_line makes of the variant, and a failed connection is first turned
 * into such a variant by failure_of.
 */
#include "console_events.hpp"

#include <fmt/format.h>

#include "console.hpp"
#include "pool_notices.hpp"
#include "reporter.hpp"
#include "texts.hpp"

namespace quenmar {

namespace {

// Joins several lambdas into one object whose call operators overload each other, so that
// std::visit runs the one matching the alternative held. An alternative that no lambda accepts is
// a compile error, not a line lost at run time.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for the compilers without aggregate deduction (clang before 17).
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

// The arguments fill each text's placeholders by position, so a text and its call here must change
// together. A duration is passed as a bare count: changing its unit changes the number printed.
std::string failure_line(const Failure& failure) {
    return std::visit(
        overloaded{
            [](const ConnectionFailed& f) { return fmt::format(texts::retry, f.error, f.wait_secs); },
            [](const JobRejected& f) { return fmt::format(texts::job_rejected, f.reason); },
            [](const NotJson& f) { return not_json_line(f.description); },
            [](const VmRetry& f) { return fmt::format(texts::vm_retry, f.worker, f.error); },
            [](const ShareSendFailed& f) { return fmt::format(texts::share_send_failed, f.error); },
            [](const ReloadFailed& f) { return fmt::format(texts::config_reload_failed, f.path, f.error); },
            [](const ContextStillHeld& f) { return fmt::format(texts::context_still_held, f.waited.count()); },
        },
        failure);
}

// Gives nothing for a connection closed by the pool or ended by the stay limit, since neither is a
// failure to report.
std::optional<Failure> failure_of(const EndedConnection& ended) {
    if (ended.end.kind != ConnectionEnd::Kind::failed) return std::nullopt;
    return ConnectionFailed{ended.end.error, ended.wait_secs};
}

void ConsoleEvents::connection_ended(const EndedConnection& ended) {
    switch (ended.end.kind) {
        case ConnectionEnd::Kind::closed_by_pool:
            print_out(texts::closed_by_pool);
            break;
        case ConnectionEnd::Kind::stay_limit:
            print_out(fmt::format(texts::failback, ended.failback_secs, ended.pool, ended.primary));
            break;
        case ConnectionEnd::Kind::failed:
            // The dereference holds because failure_of returns a value for exactly this kind.
            failure(*failure_of(ended));
            break;
    }
}

void ConsoleEvents::share_answered(const Ack& ack) {
    // An accepted share gets no line of its own; it shows only in the accepted count of the status
    // line.
    if (!ack.accepted) print_out(rejected_ack_line(ack));
}

void ConsoleEvents::block_announced(const Block& block) { print_out(block_announcement(block)); }

void ConsoleEvents::login_answered(const LoginResult& login) { print_out(login_result_line(login)); }

void ConsoleEvents::pool_notice(const PoolNotice& notice) { print_out(pool_message_line(notice)); }

void ConsoleEvents::shares_unanswered(std::uint64_t count) { print_out(fmt::format(texts::shares_unanswered, count)); }

void ConsoleEvents::context_building(bool with_dataset) {
    print_out(fmt::format(texts::seed_building, with_dataset ? texts::seed_building_dataset : ""));
}

void ConsoleEvents::pages_fallback(PagesFallback fallback) { print_err(fallback_notice(fallback)); }

void ConsoleEvents::binding_refused(const std::string& why) {
    print_err(fmt::format(texts::numa_binding_fallback, why));
}

void ConsoleEvents::context_ready(double seconds, const ContextInUse&) {
    print_out(fmt::format(texts::seed_ready, seconds));
}

void ConsoleEvents::job_published(const PublishedJob& job) {
    // Jobs without clean_jobs are published silently, so the console is not filled with a line for
    // each.
    if (job.clean_jobs) print_out(fmt::format(texts::new_block, job.summary.height));
}

void ConsoleEvents::report(const ReportFigures& f) {
    print_out(status_line(f.elapsed_secs, f.hashrate, f.accepted, f.sent, f.height));
}

void ConsoleEvents::pause_changed(bool paused) { print_out(paused ? texts::hashing_paused : texts::hashing_resumed); }

void ConsoleEvents::config_reloaded(const ConfigReloaded& reloaded) {
    print_out(fmt::format(texts::config_reloaded, reloaded.path));
    // Printed after the reload line, one line for each setting that a reload cannot change, with
    // the value kept.
    for (const RestartOnly& change : reloaded.restart_only) {
        print_out(fmt::format(texts::config_needs_restart, change.key, change.kept));
    }
}

void ConsoleEvents::nothing_to_reload() { print_out(texts::config_nothing_to_reload); }

void ConsoleEvents::placement_refused(const Placement& refused) {
    // The two refusals are independent: one, both or neither may be present, and each present one
    // prints its own line.
    if (refused.priority) {
        print_err(fmt::format(texts::priority_fallback_notice, refused.priority->asked, refused.priority->applied));
    }
    if (refused.affinity) {
        print_err(fmt::format(texts::affinity_fallback_notice, refused.affinity->thread, refused.affinity->cpu,
                              refused.affinity->reason));
    }
}

void ConsoleEvents::failure(const Failure& failure) { print_err(failure_line(failure)); }

}  // namespace quenmar
