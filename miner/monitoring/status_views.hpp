#pragma once
// The miner's figures as the HTTP endpoints serve them: the status as JSON,
// the Prometheus text exposition format (0.0.4), the history as JSON. Pure;
// any thread.

#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "telemetry.hpp"
#include "version.hpp"

namespace quenmar {

// {"version","uptime_s","mode","threads","pool","tls","connected","paused",
//  "connections","job","hashrate","hashrate_per_thread","hashes_total",
//  "shares","memory","last_error","worker","connection","failovers",
//  "share_latency","context_builds","process"}
std::string status_json(const MinerConfig& config, const TelemetrySnapshot& status);
// Every metric with its HELP and TYPE lines, ending in a line feed.
std::string metrics_text(const TelemetrySnapshot& status);
// {"period_s":10,"points":[{"t","hashrate","sent","accepted"},...]}
std::string history_json(const std::vector<HistoryPoint>& points);
// `text` as a label's value in the exposition format: the backslash, the
// double quote and the line feed escaped, and each byte that is not part of
// well-formed UTF-8 replaced by U+FFFD.
std::string label_value(std::string_view text);

}  // namespace quenmar
