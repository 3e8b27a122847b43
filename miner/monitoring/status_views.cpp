/*
 * Renders a telemetry snapshot as JSON or as Prometheus text, and the history points as JSON.
 * status_json gathers its figures into one Json value, with null where an optional one is absent.
 * metrics_text appends one metric family after another to a single string, through metric,
 * process_metric and histogram; pool, worker and version go through label_value before they become
 * labels. No state is kept between calls, so the figures of one answer agree with each other as
 * far as the snapshot does.
 */
#include "status_views.hpp"

#include <fmt/format.h>

#include <iterator>
#include <type_traits>

#include "protocol.hpp"
#include "utf8.hpp"

namespace quenmar {

namespace {

// Null stands for memory that is not held. The switch has no default label, so a compiler that
// warns of unhandled enumerators points here when MemoryKind gains one; until it is named here,
// such a value comes out as null too.
Json memory_kind(const std::optional<MemoryKind>& kind) {
    if (!kind) return nullptr;
    switch (*kind) {
        case MemoryKind::hugetlb: return "hugetlb";
        case MemoryKind::thp: return "thp";
        case MemoryKind::ordinary: return "ordinary";
    }
    return nullptr;
}

// A figure in the exposition format: Go's float syntax takes plain decimals.
std::string number(double value) { return fmt::format("{}", value); }

// Writes one whole family: its HELP and TYPE lines, then a line per sample. A sample is its
// labels, braces included, and its value as text: {window="10s"} with 512.5 gives
// name{window="10s"} 512.5, and empty labels give the bare name. Nothing is escaped here, so
// callers must pass label values through label_value first and keep line feeds out of `help`.
// Without samples the two header lines still appear.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::vector<std::pair<std::string, std::string>>& samples) {
    const auto to = std::back_inserter(out);
    fmt::format_to(to, "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    for (const auto& [labels, value] : samples) fmt::format_to(to, "{}{} {}\n", name, labels, value);
}

// A figure the system did not give leaves its family out.
template <typename Figure>
void process_metric(std::string& out, const char* name, const char* type, const char* help,
                    const std::optional<Figure>& figure) {
    if (!figure) return;
    // Whole numbers keep their exact digits through to_string; passing a large byte count through
    // double could round it.
    if constexpr (std::is_integral_v<Figure>) {
        metric(out, name, type, help, {{"", std::to_string(*figure)}});
    } else {
        metric(out, name, type, help, {{"", number(*figure)}});
    }
}

// The +Inf bucket and _count are both written from figures.count, as the format wants them equal.
// The doubled braces in the format strings are fmt's way of writing a literal one.
void histogram(std::string& out, const char* name, const char* help, const LatencyHistogram& figures) {
    const auto to = std::back_inserter(out);
    fmt::format_to(to, "# HELP {} {}\n# TYPE {} histogram\n", name, help, name);
    // The buckets go out as they stand, without adding them up: LatencyHistogram::add already
    // counts an answer under each bound it fits, and the format expects cumulative buckets. One
    // answer of 0.03 s shows 0 for le="0.01" and le="0.025", then 1 from le="0.05" on.
    for (std::size_t i = 0; i < share_latency_bounds.size(); ++i) {
        fmt::format_to(to, "{}_bucket{{le=\"{}\"}} {}\n", name, share_latency_bounds[i], figures.buckets[i]);
    }
    fmt::format_to(to, "{}_bucket{{le=\"+Inf\"}} {}\n{}_sum {}\n{}_count {}\n", name, figures.count, name,
                   figures.sum, name, figures.count);
}

// Keeps a measured 0 apart from a missing figure, which becomes null. Both branches name Json
// because the conditional operator needs a common type.
template <typename Figure>
Json optional_figure(const std::optional<Figure>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Takes one UTF-8 sequence off the front per turn. Both paths remove at least one byte, so the
// loop ends on any input, and empty text gives an empty value.
std::string label_value(std::string_view text) {
    std::string out;
    // A starting size, not a limit: an escaped character grows from one byte to two, a replaced
    // byte to three.
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8: Prometheus refuses such a scrape whole
            // Drops just the one byte, so that good text right after it survives: a lone 0xC3
            // followed by "a" becomes U+FFFD and "a".
            text.remove_prefix(1);
            continue;
        }
        // Looking at the first byte is enough: the three escaped characters are ASCII, and the
        // bytes of a longer UTF-8 sequence are all 0x80 or above.
        switch (text[0]) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string status_json(const MinerConfig& config, const TelemetrySnapshot& status) {
    // Job, last error and connection start as null and are filled in when present, so their keys
    // are in the answer either way and a reader need not test for them.
    Json job = nullptr;
    if (status.job) {
        job = Json{{"job_id", status.job->job_id}, {"height", status.job->height}, {"seed", status.job->seed_hex}};
    }
    Json last_error = nullptr;
    if (status.last_error) last_error = Json{{"text", *status.last_error}, {"age_s", status.last_error_age_s}};
    Json connection = nullptr;
    // Telemetry keeps this pool after the connection ends, so it can be set while "connected" is
    // false, and can differ from "pool", which follows the latest attempt.
    if (status.connection_pool) {
        connection = Json{{"pool", status.connection_pool->pool},
                          {"role", status.connection_pool->backup ? "backup" : "primary"}};
    }
    // Mode and threads come from the configuration, the running figures from the snapshot. The
    // mean latency is null until an answer has been timed, which also avoids dividing by zero; 4
    // answers adding up to 1 s give 0.25.
    const Json value{
        {"version", miner_version()},
        {"uptime_s", status.uptime_s},
        {"mode", config.full_mem ? "full" : "light"},
        {"threads", config.threads},
        {"pool", status.pool},
        {"tls", status.tls},
        {"connected", status.connected},
        {"paused", status.paused},
        {"connections", status.connections},
        {"job", job},
        {"hashrate", Json{{"10s", status.rate_10s}, {"60s", status.rate_60s}, {"15m", status.rate_15m}}},
        {"hashrate_per_thread", status.rate_10s_per_thread},
        {"hashes_total", status.hashes},
        {"shares", Json{{"sent", status.sent},
                        {"accepted", status.accepted},
                        {"rejected", status.rejected},
                        {"unanswered", status.unanswered},
                        {"last_accepted_t", optional_figure(status.last_accepted_unix)}}},
        {"memory", Json{{"cache", memory_kind(status.cache)},
                        {"dataset", memory_kind(status.dataset)},
                        {"datasets", status.datasets}}},
        {"last_error", last_error},
        {"worker", status.worker},
        {"connection", connection},
        {"failovers", status.failovers},
        {"share_latency", Json{{"answered", status.share_latency.count},
                               {"mean_s", status.share_latency.count > 0
                                              ? Json(status.share_latency.sum / status.share_latency.count)
                                              : Json(nullptr)},
                               {"last_s", optional_figure(status.last_share_latency_s)}}},
        {"context_builds", Json{{"count", status.context_builds}, {"last_s", optional_figure(status.last_build_s)}}},
        {"process", Json{{"resident_bytes", optional_figure(status.process.resident_bytes)},
                         {"cpu_s", optional_figure(status.process.cpu_seconds)},
                         {"open_fds", optional_figure(status.process.open_fds)},
                         {"max_fds", optional_figure(status.process.max_fds)},
                         {"start_t", optional_figure(status.process.start_time)}}},
    };
    return compact_json(value);
}

// Each family is written by a single call, since the format wants its lines in one group: a new
// labelled sample belongs in the existing call, not in a second one with the same name.
std::string metrics_text(const TelemetrySnapshot& status) {
    std::string out;
    out.reserve(8192);
    metric(out, "quenmar_hashes_total", "counter", "RandomX hashes computed since the miner started.",
           {{"", std::to_string(status.hashes)}});
    metric(out, "quenmar_shares_sent_total", "counter", "Shares sent to the pool since the miner started.",
           {{"", std::to_string(status.sent)}});
    metric(out, "quenmar_shares_accepted_total", "counter", "Shares the pool accepted since the miner started.",
           {{"", std::to_string(status.accepted)}});
    metric(out, "quenmar_shares_rejected_total", "counter", "Shares the pool rejected since the miner started.",
           {{"", std::to_string(status.rejected)}});
    metric(out, "quenmar_shares_unanswered_total", "counter",
           "Shares the pool never answered before their connection ended, since the miner started.",
           {{"", std::to_string(status.unanswered)}});
    metric(out, "quenmar_connections_total", "counter", "Connections made to a pool since the miner started.",
           {{"", std::to_string(status.connections)}});
    metric(out, "quenmar_hashrate", "gauge", "Hashes per second over the window, from measured time.",
           {{"{window=\"10s\"}", number(status.rate_10s)},
            {"{window=\"60s\"}", number(status.rate_60s)},
            {"{window=\"15m\"}", number(status.rate_15m)}});
    // The label is the thread's index, counted from 0 in the order of the vector, so a series
    // keeps its meaning only while that order stays the same.
    std::vector<std::pair<std::string, std::string>> per_thread;
    for (std::size_t i = 0; i < status.rate_10s_per_thread.size(); ++i) {
        per_thread.emplace_back(fmt::format("{{thread=\"{}\"}}", i), number(status.rate_10s_per_thread[i]));
    }
    metric(out, "quenmar_thread_hashrate", "gauge", "Hashes per second of one hashing thread over the last 10 s.",
           per_thread);
    // The format has no booleans, so a flag is written as 1 or 0.
    metric(out, "quenmar_connected", "gauge", "1 while a pool connection is up, else 0.",
           {{"", status.connected ? "1" : "0"}});
    metric(out, "quenmar_paused", "gauge", "1 while hashing is paused by the operator, else 0.",
           {{"", status.paused ? "1" : "0"}});
    // A gauge needs a number, so no job is written as -1, which cannot be a real height.
    metric(out, "quenmar_job_height", "gauge", "Height of the job being mined; -1 when unknown or none.",
           {{"", std::to_string(status.job ? status.job->height : -1)}});
    metric(out, "quenmar_uptime_seconds", "gauge", "Seconds since the miner started.",
           {{"", std::to_string(status.uptime_s)}});
    metric(out, "quenmar_datasets", "gauge", "RandomX datasets held: one per NUMA node in use, 0 in light mode.",
           {{"", std::to_string(status.datasets)}});
    // The information is in the label and the value is a constant 1, the usual Prometheus pattern
    // for text; queries can join it to other series.
    metric(out, "quenmar_build_info", "gauge", "The miner's version; always 1.",
           {{fmt::format("{{version=\"{}\"}}", label_value(miner_version())), "1"}});
    // Left out until a first connection has been made, as there is no pool to name before that.
    if (status.connection_pool) {
        metric(out, "quenmar_pool_info", "gauge",
               "The pool of the current connection, or of the last one: --pool is primary, the others backup; "
               "always 1.",
               {{fmt::format("{{pool=\"{}\",role=\"{}\"}}", label_value(status.connection_pool->pool),
                             status.connection_pool->backup ? "backup" : "primary"),
                 "1"}});
    }
    // Telemetry learns the name from the first connection attempt; a scrape before it shows an
    // empty label.
    metric(out, "quenmar_worker_info", "gauge", "The worker name the miner logs in with; always 1.",
           {{fmt::format("{{worker=\"{}\"}}", label_value(status.worker)), "1"}});
    metric(out, "quenmar_failovers_total", "counter",
           "Moves from one pool to another since the miner started, failbacks to --pool left out.",
           {{"", std::to_string(status.failovers)}});
    histogram(out, "quenmar_share_latency_seconds", "Seconds from a share's submit to the pool's answer.",
              status.share_latency);
    // Here 0 stands for "none yet", where status_json gives null for the same missing figure.
    metric(out, "quenmar_last_accepted_share_timestamp_seconds", "gauge",
           "Unix time of the last share the pool accepted; 0 before any.",
           {{"", std::to_string(status.last_accepted_unix.value_or(0))}});
    metric(out, "quenmar_context_builds_total", "counter", "RandomX contexts built since the miner started.",
           {{"", std::to_string(status.context_builds)}});
    metric(out, "quenmar_context_build_seconds", "gauge",
           "Seconds the last RandomX context took to build; 0 before any.",
           {{"", number(status.last_build_s.value_or(0.0))}});
    // These names carry no quenmar_ prefix: they are the standard ones, which existing dashboards
    // look for. Each family is left out on its own when its figure is missing, so one failed
    // reading does not hide the others.
    process_metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   status.process.resident_bytes);
    process_metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                   status.process.cpu_seconds);
    process_metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", status.process.open_fds);
    process_metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                   status.process.max_fds);
    process_metric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                   status.process.start_time);
    return out;
}

std::string history_json(const std::vector<HistoryPoint>& points) {
    // Made an array from the start, so that an empty history gives [] and not null. The points
    // keep the order they were passed in.
    Json list = Json::array();
    for (const HistoryPoint& point : points) {
        list.push_back(Json{{"t", point.unix_time}, {"hashrate", point.hashrate}, {"sent", point.sent},
                            {"accepted", point.accepted}});
    }
    return compact_json(Json{{"period_s", Telemetry::history_period.count()}, {"points", std::move(list)}});
}

}  // namespace quenmar
