/*
 * Turns one telemetry snapshot, or a list of history points, into the text the HTTP endpoints
 * send. The JSON views build a value and leave its writing to compact_json; the Prometheus view
 * appends one metric after another to a single string through metric(). Nothing is kept between
 * calls, so the figures in one answer all come from the snapshot passed in.
 */
#include "status_views.hpp"

#include <fmt/format.h>

#include "protocol.hpp"

namespace quenmar {

namespace {

// JSON null stands for memory not reported. The switch has no default; the return after it covers
// a value outside the three enumerators.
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

// Writes the HELP and TYPE lines once, then a line per sample. Labels are put right behind the
// name as given, so the caller supplies the braces and any escaping: an empty label with "1" gives
// "quenmar_connected 1". With no samples only the two header lines appear.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::vector<std::pair<std::string, std::string>>& samples) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    for (const auto& [labels, value] : samples) out += fmt::format("{}{} {}\n", name, labels, value);
}

}  // namespace

std::string status_json(const MinerConfig& config, const TelemetrySnapshot& status) {
    // Stays null when there is no job, so the "job" key is present either way and readers need not
    // test for it.
    Json job = nullptr;
    if (status.job) {
        job = Json{{"job_id", status.job->job_id}, {"height", status.job->height}, {"seed", status.job->seed_hex}};
    }
    Json last_error = nullptr;
    // The age goes out only together with its text; without an error the whole member is null.
    if (status.last_error) last_error = Json{{"text", *status.last_error}, {"age_s", status.last_error_age_s}};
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
                        {"unanswered", status.unanswered}}},
        {"memory", Json{{"cache", memory_kind(status.cache)},
                        {"dataset", memory_kind(status.dataset)},
                        {"datasets", status.datasets}}},
        {"last_error", last_error},
    };
    // compact_json sorts the keys by their bytes, so the order written above is not the order
    // sent: "connected" comes first and "version" last.
    return compact_json(value);
}

std::string metrics_text(const TelemetrySnapshot& status) {
    std::string out;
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
    // The three windows are samples of one metric told apart by a label, so they share one HELP
    // and TYPE pair.
    metric(out, "quenmar_hashrate", "gauge", "Hashes per second over the window, from measured time.",
           {{"{window=\"10s\"}", number(status.rate_10s)},
            {"{window=\"60s\"}", number(status.rate_60s)},
            {"{window=\"15m\"}", number(status.rate_15m)}});
    std::vector<std::pair<std::string, std::string>> per_thread;
    for (std::size_t i = 0; i < status.rate_10s_per_thread.size(); ++i) {
        // The label is the thread's index in the snapshot, from 0. Doubled braces are fmt's escape
        // for a single one: index 3 gives {thread="3"}.
        per_thread.emplace_back(fmt::format("{{thread=\"{}\"}}", i), number(status.rate_10s_per_thread[i]));
    }
    metric(out, "quenmar_thread_hashrate", "gauge", "Hashes per second of one hashing thread over the last 10 s.",
           per_thread);
    metric(out, "quenmar_connected", "gauge", "1 while a pool connection is up, else 0.",
           {{"", status.connected ? "1" : "0"}});
    metric(out, "quenmar_paused", "gauge", "1 while hashing is paused by the operator, else 0.",
           {{"", status.paused ? "1" : "0"}});
    // Without a job the sample is still written, as -1, so the series does not vanish between
    // jobs.
    metric(out, "quenmar_job_height", "gauge", "Height of the job being mined; -1 when unknown or none.",
           {{"", std::to_string(status.job ? status.job->height : -1)}});
    metric(out, "quenmar_uptime_seconds", "gauge", "Seconds since the miner started.",
           {{"", std::to_string(status.uptime_s)}});
    metric(out, "quenmar_datasets", "gauge", "RandomX datasets held: one per NUMA node in use, 0 in light mode.",
           {{"", std::to_string(status.datasets)}});
    // The value carries nothing; the version travels in the label, where a query can join it to
    // other metrics.
    metric(out, "quenmar_build_info", "gauge", "The miner's version; always 1.",
           {{fmt::format("{{version=\"{}\"}}", miner_version()), "1"}});
    return out;
}

std::string history_json(const std::vector<HistoryPoint>& points) {
    // Made an array from the start: a default Json is null, and an empty history would then be
    // sent as null instead of [].
    Json list = Json::array();
    for (const HistoryPoint& point : points) {
        list.push_back(Json{{"t", point.unix_time}, {"hashrate", point.hashrate}, {"sent", point.sent},
                            {"accepted", point.accepted}});
    }
    // The period comes from Telemetry's own constant, so the spacing stated here follows any
    // change made there.
    return compact_json(Json{{"period_s", Telemetry::history_period.count()}, {"points", std::move(list)}});
}

}  // namespace quenmar
