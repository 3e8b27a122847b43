#pragma once
// The miner's figures as the HTTP endpoints serve them: the status as JSON,
// the Prometheus text exposition format (0.0.4), the history as JSON. Pure;
// any thread.

#include <string>
#include <vector>

#include "config.hpp"
#include "telemetry.hpp"
#include "version.hpp"

namespace quenmar {

// {"version","uptime_s","mode","threads","pool","connected","connections",
//  "job","hashrate","hashes_total","shares","memory","last_error"}
std::string status_json(const MinerConfig& config, const TelemetrySnapshot& status);
// Every metric with its HELP and TYPE lines, ending in a line feed.
std::string metrics_text(const TelemetrySnapshot& status);
// {"period_s":10,"points":[{"t","hashrate","sent","accepted"},...]}
std::string history_json(const std::vector<HistoryPoint>& points);

}  // namespace quenmar
