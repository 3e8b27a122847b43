/*
 * Drives the miner's monitoring state by hand and reads it back through its views. Most cases
 * build a MiningCounters, give it to a Telemetry, raise events in the order a session would
 * (attempting, connected, connection_ended) and compare the snapshot or the history. The rendering
 * cases skip Telemetry: they fill a TelemetrySnapshot themselves and check the JSON and the
 * metrics text made from it. Times are offsets from a captured clock reading, so rate windows and
 * silences of a minute are checked without sleeping.
 */
#include "telemetry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "console_events.hpp"
#include "http_status.hpp"
#include "liveness.hpp"
#include "mining_test_support.hpp"
#include "status_views.hpp"
#include "test_support.hpp"

namespace quenmar {

namespace {

using namespace std::chrono_literals;

// An orderly end: no error text and no move, so it counts neither as a failure nor as a failover.
// A test that needs a move sets it on the returned value. The last figure is the wait before the
// retry in seconds, as the 4 behind "riprovo fra 4s" shows further down.
EndedConnection closed(const std::string& pool) {
    ConnectionEnd end;
    end.kind = ConnectionEnd::Kind::closed_by_pool;
    return EndedConnection{end, pool, pool, 0, 1};
}

// The figures are the session's counters, across connections, and the
// windows of the hash rate are hashes over the time that was measured.
TEST(Telemetry, SessionFiguresAndRatesOverMeasuredTime) {
    MiningCounters counters(2);
    Telemetry telemetry(counters);
    // Read after the Telemetry is built, so the time since the start is slightly longer than the
    // offsets say. Hence the tolerances on the rates and the "at least" on the uptime.
    const auto t0 = MonotonicClock::now();
    telemetry.attempting(PoolAttempt{"a:1"});
    telemetry.connected();
    counters.worker_hashes(0) = 60;
    counters.worker_hashes(1) = 40;
    count_shares(counters, 3, 2, 1);
    telemetry.connection_ended(closed("a:1"));
    EXPECT_FALSE(telemetry.snapshot(t0 + 1s).connected);
    telemetry.attempting(PoolAttempt{"b:2"});
    telemetry.connected();
    // The slots hold running totals and are assigned, not added to: worker 0 goes from 60 to 120,
    // which makes 120 + 40 = 160 hashes. The new connection resets nothing.
    counters.worker_hashes(0) = 120;
    count_shares(counters, 1, 0);  // 4 sent, 3 answered
    EXPECT_EQ(counters.count_unanswered_since(MiningCounts{}), 1u);

    // The reference point for the 10 s rate. The snapshot at 40 s measures against it, (260 - 160)
    // / 20 = 5 per second; without this sample the rate would have to be taken from the start, 260
    // / 40 = 6.5.
    telemetry.sample(t0 + 20s);  // 160 hashes by 20 s after the start
    counters.worker_hashes(1) = 140;
    const TelemetrySnapshot status = telemetry.snapshot(t0 + 40s);  // 260 by 40 s
    EXPECT_EQ(status.hashes, 260u);
    EXPECT_EQ(status.sent, 4u);
    EXPECT_EQ(status.accepted, 2u);
    EXPECT_EQ(status.rejected, 1u);
    EXPECT_EQ(status.unanswered, 1u);
    EXPECT_EQ(status.connections, 2u);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.pool, "b:2");
    EXPECT_NEAR(status.rate_10s, 100.0 / 20, 0.01);  // since the sample 20 s back
    // Thread by thread, over the same window: only the second worker hashed since then.
    ASSERT_EQ(status.rate_10s_per_thread.size(), 2u);
    // Worker 0 stayed at 120 since the sample, while worker 1 went from 40 to 140: 0 and 100
    // hashes over 20 s.
    EXPECT_NEAR(status.rate_10s_per_thread[0], 0.0, 0.01);
    EXPECT_NEAR(status.rate_10s_per_thread[1], 100.0 / 20, 0.01);
    EXPECT_NEAR(status.rate_60s, 260.0 / 40, 0.05);  // since the start: the miner is younger than the window
    EXPECT_NEAR(status.rate_15m, 260.0 / 40, 0.05);
    EXPECT_GE(status.uptime_s, 40);
}

// A point per report: the report's rate, and the session's shares (a report
// has the connection's own).
TEST(Telemetry, HistoryKeepsTheLastHour) {
    MiningCounters counters(1);
    // Counted before the Telemetry exists, and still expected in its points: it takes the
    // counters' totals, not what was added since it was built.
    count_shares(counters, 9, 8);
    Telemetry telemetry(counters);
    // The rates run from 0 to 399, so a front of 40 and a back of 399 mean 360 points kept, one
    // hour at 10 s each, with the 40 oldest dropped. The 1 and 2 are the connection's own share
    // figures and must not appear in the points, which show 9 and 8.
    for (int i = 0; i < 400; ++i) telemetry.report(ReportFigures{10, static_cast<double>(i), 1, 2, -1});
    const auto history = telemetry.history();
    ASSERT_EQ(history.size(), Telemetry::history_size);
    EXPECT_EQ(history.front().hashrate, 40.0);
    EXPECT_EQ(history.back().hashrate, 399.0);
    EXPECT_EQ(history.back().sent, 9u);
    EXPECT_EQ(history.back().accepted, 8u);
}

// Between connections nobody reports, yet the chart keeps one point every
// period, at a rate of 0; while a connection is up, only its reports count.
TEST(Telemetry, HistoryHasAPointEveryPeriodBetweenConnections) {
    MiningCounters counters(1);
    Telemetry telemetry(counters);
    const auto t0 = MonotonicClock::now();
    // Sampling each second for 35 s completes three periods of 10 s; the remaining 5 s give no
    // point yet.
    for (int s = 1; s <= 35; ++s) telemetry.sample(t0 + std::chrono::seconds(s));
    auto history = telemetry.history();
    ASSERT_EQ(history.size(), 3u);
    for (const HistoryPoint& point : history) EXPECT_EQ(point.hashrate, 0.0);

    telemetry.connected();
    // Another 35 s of samples, now with a connection up: they must add nothing, or the chart would
    // get a false 0 beside each reported rate.
    for (int s = 36; s <= 70; ++s) telemetry.sample(t0 + std::chrono::seconds(s));
    EXPECT_EQ(telemetry.history().size(), 3u);
    telemetry.report(ReportFigures{10, 42.0, 0, 0, -1});
    // Ending the connection adds no point of its own. The fourth one is the report's, with its
    // rate of 42.
    telemetry.connection_ended(closed("a:1"));
    history = telemetry.history();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.back().hashrate, 42.0);
}

// A thread that stops beating for longer than it may stops the watchdog;
// one that announced a longer silence (a build, a connect) does not.
TEST(Liveness, ThreadThatStopsBeatingIsNoticed) {
    Liveness liveness;
    const auto now = MonotonicClock::now();
    EXPECT_TRUE(liveness.all_beating(now));  // nobody registered: nothing to wait for
    {
        // The Heartbeat's lifetime is the registration. It is destroyed at the end of the block,
        // which is why the last check passes at now + 5s although 2 s of silence were allowed.
        Heartbeat worker = liveness.watch(2s);
        EXPECT_TRUE(liveness.all_beating(now + 1s));
        EXPECT_FALSE(liveness.all_beating(now + 5s)) << "a silent worker must stop the watchdog's pings";
        worker.beat();
        // A beat is stamped with the real time, so from here on the offsets start from a new clock
        // reading rather than from `now`.
        EXPECT_TRUE(liveness.all_beating(MonotonicClock::now()));
        // Replaces the 2 s limit until the next beat: 50 s of silence pass, 70 s do not. After
        // that beat 5 s are too long again, which shows that the 60 s did not stick.
        worker.expect_silence(60s);
        EXPECT_TRUE(liveness.all_beating(MonotonicClock::now() + 50s));
        EXPECT_FALSE(liveness.all_beating(MonotonicClock::now() + 70s));
        worker.beat();  // back to its own allowed silence
        EXPECT_FALSE(liveness.all_beating(MonotonicClock::now() + 5s));
    }
    EXPECT_TRUE(liveness.all_beating(now + 5s));  // the thread ended: no longer watched
}

// Renders one hand-filled snapshot as status JSON and metrics, and a single point as history JSON.
// What the snapshot leaves unset must still have its JSON key, with null as the value or 0 as the
// count, so a reader never meets a missing key.
TEST(StatusViews, JsonKeysAndMetricNames) {
    MinerConfig config;
    config.full_mem = false;
    config.threads = 3;
    TelemetrySnapshot status{};
    status.uptime_s = 12;
    status.pool = "p:1";
    status.connected = true;
    status.connections = 2;
    status.job = JobSummary{"j7", 812, "abcd"};
    status.rate_10s = 1.5;
    status.rate_10s_per_thread = {0.5, 1.0, 0.0};
    status.hashes = 99;
    status.sent = 4;
    status.accepted = 3;
    status.rejected = 1;
    status.unanswered = 2;
    status.cache = MemoryKind::hugetlb;
    status.last_error = "[!!] x";
    status.last_error_age_s = 5;
    const Json json = Json::parse(status_json(config, status));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The list is alphabetical because that is the order in which items() walks the object.
    // Comparing it whole makes an added key fail as well as a dropped one.
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "connection", "connections", "context_builds",
                                              "failovers", "hashes_total", "hashrate", "hashrate_per_thread", "job",
                                              "last_error", "memory", "mode", "paused", "pool", "process",
                                              "share_latency", "shares", "threads", "tls", "uptime_s", "version",
                                              "worker"}));
    EXPECT_EQ(json["tls"], false);
    EXPECT_EQ(json["mode"], "light");
    // Both sides are parsed, so values are compared and neither spacing nor key order matters.
    EXPECT_EQ(json["job"], Json::parse(R"({"job_id":"j7","height":812,"seed":"abcd"})"));
    EXPECT_EQ(json["memory"], Json::parse(R"({"cache":"hugetlb","dataset":null,"datasets":0})"));
    EXPECT_EQ(json["shares"],
              Json::parse(R"({"sent":4,"accepted":3,"rejected":1,"unanswered":2,"last_accepted_t":null})"));
    EXPECT_TRUE(json["connection"].is_null());
    // With no share answered there is nothing to divide by, so the mean is null rather than 0.
    EXPECT_EQ(json["share_latency"], Json::parse(R"({"answered":0,"mean_s":null,"last_s":null})"));
    EXPECT_EQ(json["context_builds"], Json::parse(R"({"count":0,"last_s":null})"));
    EXPECT_EQ(json["process"], Json::parse(R"({"resident_bytes":null,"cpu_s":null,"open_fds":null,"max_fds":null,)"
                                           R"("start_t":null})"));
    EXPECT_EQ(json["hashrate"]["10s"], 1.5);
    EXPECT_EQ(json["hashrate_per_thread"], Json::parse("[0.5,1.0,0.0]"));
    EXPECT_EQ(json["last_error"], Json::parse(R"({"text":"[!!] x","age_s":5})"));
    status.job.reset();
    status.last_error.reset();
    const Json idle = Json::parse(status_json(config, status));
    EXPECT_TRUE(idle["job"].is_null());
    EXPECT_TRUE(idle["last_error"].is_null());

    // Taken after the job was reset, hence the job height of -1 below: a sample needs a number,
    // where the JSON can say null. The 15m rate is 0 because the snapshot was value-initialised.
    const std::string metrics = metrics_text(status);
    // A string that joins a TYPE line and its sample also proves that the two are adjacent. For
    // the build info just the start is matched, since the version changes.
    for (const char* line : {"# TYPE quenmar_hashes_total counter\nquenmar_hashes_total 99\n",
                             "# TYPE quenmar_shares_rejected_total counter\nquenmar_shares_rejected_total 1\n",
                             "# TYPE quenmar_shares_unanswered_total counter\nquenmar_shares_unanswered_total 2\n",
                             "quenmar_hashrate{window=\"10s\"} 1.5\n", "quenmar_hashrate{window=\"15m\"} 0\n",
                             "# TYPE quenmar_thread_hashrate gauge\nquenmar_thread_hashrate{thread=\"0\"} 0.5\n"
                             "quenmar_thread_hashrate{thread=\"1\"} 1\nquenmar_thread_hashrate{thread=\"2\"} 0\n",
                             "# TYPE quenmar_connected gauge\nquenmar_connected 1\n", "quenmar_job_height -1\n",
                             "quenmar_build_info{version=\""}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line;
    }
    // The exposition format requires the last line to end with a line feed too.
    EXPECT_EQ(metrics.back(), '\n');

    // Compared as raw text, unlike the status, so this also fixes the key order and the compact
    // form. The point's fields are given as time, rate, sent, accepted.
    EXPECT_EQ(history_json({HistoryPoint{1700000000, 2.5, 4, 3}}),
              R"({"period_s":10,"points":[{"accepted":3,"hashrate":2.5,"sent":4,"t":1700000000}]})");
}

// What an alert goes by: the pool of the current or last connection and its
// role, the failovers (failbacks left out), the shares' latency, the last
// accepted share, the context builds and the worker name.
TEST(Telemetry, FactsForAlerts) {
    MiningCounters counters(1);
    Telemetry telemetry(counters);
    // Takes a new snapshot on each call, so an expectation sees the events raised just above it.
    const auto now = [&] { return telemetry.snapshot(MonotonicClock::now()); };
    EXPECT_FALSE(now().connection_pool);
    // The third value marks a backup pool and the last is the worker name. The name shows as soon
    // as the attempt starts, whereas the pool has to wait for connected().
    telemetry.attempting(PoolAttempt{"main:1", false, false, "rig1"});
    EXPECT_EQ(now().worker, "rig1");
    EXPECT_FALSE(now().connection_pool) << "an attempt is no connection";
    EndedConnection refused = closed("main:1");
    refused.move = PoolMove::failover;
    // A failover is counted from the move of the ended connection, even though this attempt never
    // got as far as connected().
    telemetry.connection_ended(refused);
    telemetry.attempting(PoolAttempt{"backup:2", false, true, "rig1"});
    telemetry.connected();
    ASSERT_TRUE(now().connection_pool);
    EXPECT_EQ(now().connection_pool->pool, "backup:2");
    EXPECT_TRUE(now().connection_pool->backup);
    EndedConnection failback = closed("backup:2");
    failback.move = PoolMove::failback;
    telemetry.connection_ended(failback);
    telemetry.attempting(PoolAttempt{"main:1", false, false, "rig2"});
    EXPECT_EQ(now().connection_pool->pool, "backup:2") << "the last connection's, while --pool is only tried";
    EXPECT_EQ(now().worker, "rig2");
    telemetry.connection_ended(refused);
    telemetry.connection_ended(closed("main:1"));
    // Four connections ended: two with a failover, one with a failback and one with no move. The
    // first two count.
    EXPECT_EQ(now().failovers, 2u);

    EXPECT_FALSE(now().last_accepted_unix);
    telemetry.share_answered(Ack{false, "rejected", std::nullopt});
    EXPECT_FALSE(now().last_accepted_unix) << "a rejected share";
    const auto before = std::chrono::system_clock::now();
    telemetry.share_answered(Ack{true, "accepted", std::nullopt});
    ASSERT_TRUE(now().last_accepted_unix);
    // The time is kept in whole seconds, so `before` is cut to seconds as well; with its fraction
    // it could come out later than a share accepted within the same second.
    EXPECT_GE(*now().last_accepted_unix,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

    // Bounds are inclusive: 0.005 and 0.01 make 2 in the first bucket, 0.3 makes 3 from 0.5 on,
    // 2.0 makes 4 at 2 and 2.5 makes 5 at 5. The 11.0 is above the last bound, so it shows in the
    // count of 6 and in the sum but in no bucket.
    for (const double seconds : {0.005, 0.01, 0.3, 2.0, 2.5, 11.0}) telemetry.share_latency(seconds);
    const LatencyHistogram latency = now().share_latency;
    // Cumulative: at most 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10 s.
    EXPECT_EQ(latency.buckets, (std::array<std::uint64_t, 10>{2, 2, 2, 2, 2, 3, 3, 4, 5, 5}));
    EXPECT_EQ(latency.count, 6u);
    EXPECT_DOUBLE_EQ(latency.sum, 15.815);
    EXPECT_EQ(now().last_share_latency_s, 11.0);

    telemetry.context_ready(1.5, ContextInUse{});
    // The second build raises the count to 2 and replaces the duration; durations are not summed.
    telemetry.context_ready(0.75, ContextInUse{});
    EXPECT_EQ(now().context_builds, 2u);
    EXPECT_EQ(now().last_build_s, 0.75);
    EXPECT_TRUE(now().process.start_time) << "read from /proc";
}

// The metrics an alert needs, in the exposition format: the histogram's
// cumulative buckets up to +Inf with _sum and _count, the info metrics with
// their labels escaped, and the process figures under the names every client
// library uses.
TEST(StatusViews, MetricsForAlerts) {
    TelemetrySnapshot status{};
    // One of each character that needs care in a label: a quote, a backslash, a line feed, and the
    // byte 0xff, which cannot occur in UTF-8.
    status.worker = "rig \"7\"\\\nb\xff";
    status.connection_pool = ConnectionPool{"tls://pool.example:443", true};
    status.failovers = 3;
    // These give the cumulative counts below: 1 up to 0.25, 2 from 0.5, 3 from 2, and 4 at +Inf,
    // where the 11.0 finally counts.
    for (const double seconds : {0.005, 0.3, 2.0, 11.0}) status.share_latency.add(seconds);
    status.last_accepted_unix = 1700000000;
    status.context_builds = 2;
    status.last_build_s = 1.25;
    status.process = ProcessFigures{123456789, 2.5, 9, 8192, 1700000000.25};
    const std::string metrics = metrics_text(status);
    for (const char* block : {
             "# TYPE quenmar_pool_info gauge\nquenmar_pool_info{pool=\"tls://pool.example:443\",role=\"backup\"} 1\n",
             // The quote, the backslash and the line feed escaped; a byte that is not UTF-8 is U+FFFD.
             "# TYPE quenmar_worker_info gauge\nquenmar_worker_info{worker=\"rig \\\"7\\\"\\\\\\nb\xef\xbf\xbd\"} 1\n",
             "# TYPE quenmar_failovers_total counter\nquenmar_failovers_total 3\n",
             "# TYPE quenmar_share_latency_seconds histogram\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.01\"} 1\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.025\"} 1\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.05\"} 1\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.1\"} 1\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.25\"} 1\n"
             "quenmar_share_latency_seconds_bucket{le=\"0.5\"} 2\n"
             "quenmar_share_latency_seconds_bucket{le=\"1\"} 2\n"
             "quenmar_share_latency_seconds_bucket{le=\"2\"} 3\n"
             "quenmar_share_latency_seconds_bucket{le=\"5\"} 3\n"
             "quenmar_share_latency_seconds_bucket{le=\"10\"} 3\n"
             "quenmar_share_latency_seconds_bucket{le=\"+Inf\"} 4\n"
             "quenmar_share_latency_seconds_sum 13.305\n"
             "quenmar_share_latency_seconds_count 4\n",
             "# TYPE quenmar_last_accepted_share_timestamp_seconds gauge\n"
             "quenmar_last_accepted_share_timestamp_seconds 1700000000\n",
             "# TYPE quenmar_context_builds_total counter\nquenmar_context_builds_total 2\n",
             "# TYPE quenmar_context_build_seconds gauge\nquenmar_context_build_seconds 1.25\n",
             "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes 123456789\n",
             "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total 2.5\n",
             "# TYPE process_open_fds gauge\nprocess_open_fds 9\n",
             "# TYPE process_max_fds gauge\nprocess_max_fds 8192\n",
             "# TYPE process_start_time_seconds gauge\nprocess_start_time_seconds 1700000000.25\n"}) {
        EXPECT_NE(metrics.find(block), std::string::npos) << block << "\n--- in ---\n" << metrics;
    }

    // Before any connection there is no pool to name, before any share no time
    // (0), and a figure the system did not give is left out.
    TelemetrySnapshot fresh{};
    // The one process figure set here, so the same text can show a given figure present and a
    // lacking one absent.
    fresh.process.max_fds = 1024;
    const std::string first = metrics_text(fresh);
    EXPECT_EQ(first.find("quenmar_pool_info"), std::string::npos);
    // The leading line feed ties the match to the start of a line, so the name inside a comment
    // line cannot satisfy it.
    EXPECT_NE(first.find("\nquenmar_last_accepted_share_timestamp_seconds 0\n"), std::string::npos);
    EXPECT_NE(first.find("\nquenmar_share_latency_seconds_bucket{le=\"+Inf\"} 0\n"), std::string::npos);
    EXPECT_NE(first.find("\nquenmar_worker_info{worker=\"\"} 1\n"), std::string::npos);
    EXPECT_EQ(first.find("process_resident_memory_bytes"), std::string::npos);
    EXPECT_NE(first.find("\nprocess_max_fds 1024\n"), std::string::npos);

    MinerConfig config;
    const Json json = Json::parse(status_json(config, status));
    EXPECT_EQ(json["worker"], "rig \"7\"\\\nb\xef\xbf\xbd") << "JSON replaces the byte too";
    EXPECT_EQ(json["connection"], Json::parse(R"({"pool":"tls://pool.example:443","role":"backup"})"));
    EXPECT_EQ(json["failovers"], 3);
    EXPECT_EQ(json["shares"]["last_accepted_t"], 1700000000);
    EXPECT_EQ(json["share_latency"]["answered"], 4);
    // The mean is the histogram's sum over its count, so the share beyond the last bound weighs
    // in: 13.305 / 4 = 3.32625 s.
    EXPECT_DOUBLE_EQ(json["share_latency"]["mean_s"].get<double>(), 13.305 / 4);
    EXPECT_EQ(json["context_builds"], Json::parse(R"({"count":2,"last_s":1.25})"));
    EXPECT_EQ(json["process"], Json::parse(R"({"resident_bytes":123456789,"cpu_s":2.5,"open_fds":9,"max_fds":8192,)"
                                           R"("start_t":1700000000.25})"));
}

// Each failure is the status's last error, worded as the console prints it,
// and the status knows it before the line is printed: whoever has read the
// line finds it in /status.
TEST(Telemetry, LastErrorIsThePrintedLineAndIsKnownFirst) {
    MiningCounters counters(1);
    Telemetry telemetry(counters);
    ConsoleEvents console;
    StderrCapture err;
    // Notes what standard error held at the moment it was told of a failure. If the printer had
    // run first, the new line would already be in that text.
    struct Witness final : MinerEvents {
        explicit Witness(StderrCapture& err) : err(err) {}
        void failure(const Failure&) override { printed_when_heard.push_back(err.text()); }
        StderrCapture& err;
        std::vector<std::string> printed_when_heard;
    } witness(err);
    EventFanout events;
    events.add_printer(console);  // added first, yet it hears last
    events.add(telemetry);
    events.add(witness);

    // Each failure with the exact line expected for it. The same string is checked against the
    // snapshot and against standard error, so the two wordings cannot drift apart.
    const std::pair<Failure, std::string> cases[] = {
        {JobRejected{"x"}, "[!!] job scartato: x"},
        {NotJson{"d"}, "[!!] messaggio non JSON dalla pool: d"},
        {VmRetry{2, "e"}, "[!!] thread 2: VM non creata: e — riprovo"},
        {ShareSendFailed{"e"}, "[!!] invio share fallito: e"},
        {ReloadFailed{"/f", "e"}, "[!!] config /f: e — tengo le impostazioni correnti"},
        {ContextStillHeld{60s},
         "[!!] il contesto RandomX precedente è ancora in uso dopo 60s: costruisco il nuovo comunque"},
    };
    std::string expected_err;
    for (const auto& [failure, line] : cases) {
        events.failure(failure);
        // `expected_err` holds the lines of the earlier rounds and is extended at the end of the
        // loop body. Equality therefore means that this failure's line was not printed yet when
        // the witness heard of it; in the first round the text is empty.
        EXPECT_EQ(witness.printed_when_heard.back(), expected_err) << line;
        EXPECT_EQ(telemetry.snapshot(MonotonicClock::now()).last_error, line);
        expected_err += line + "\n";
    }
    // An ended connection: a failed one is the retry line; an orderly close is no error.
    ConnectionEnd refused;
    refused.error = "pool irraggiungibile (a:1): refused";
    events.connection_ended(EndedConnection{refused, "a:1", "a:1", 0, 4});
    const std::string retry = "[!!] pool irraggiungibile (a:1): refused — riprovo fra 4s";
    EXPECT_EQ(telemetry.snapshot(MonotonicClock::now()).last_error, retry);
    {
        // Limits the capture to this one event. An orderly close prints to standard output, so it
        // must leave both the last error and the text on standard error as they were.
        StdoutCapture out;
        events.connection_ended(closed("a:1"));
        EXPECT_EQ(out.text(), "[pool] connessione chiusa dal server, riprovo…\n");
    }
    // Still the earlier failure: a later orderly close does not clear it.
    EXPECT_EQ(telemetry.snapshot(MonotonicClock::now()).last_error, retry);
    EXPECT_EQ(err.text(), expected_err + retry + "\n");
}

// same_secret compares two whole strings exactly, so a shorter, longer, empty or differently cased
// one fails. bearer_matches takes a header value and the bare token: the scheme word may be in any
// case, the token may not, and a missing or different scheme fails.
TEST(HttpStatus, TokenComparison) {
    EXPECT_TRUE(same_secret("Bearer s3cret", "Bearer s3cret"));
    EXPECT_FALSE(same_secret("Bearer s3cre", "Bearer s3cret"));
    EXPECT_FALSE(same_secret("Bearer s3cretX", "Bearer s3cret"));
    EXPECT_FALSE(same_secret("", "Bearer s3cret"));
    EXPECT_FALSE(same_secret("Bearer S3cret", "Bearer s3cret"));
    EXPECT_TRUE(bearer_matches("Bearer s3cret", "s3cret"));
    EXPECT_TRUE(bearer_matches("bearer s3cret", "s3cret"));
    EXPECT_TRUE(bearer_matches("BEARER s3cret", "s3cret"));
    EXPECT_FALSE(bearer_matches("Bearer S3cret", "s3cret"));
    EXPECT_FALSE(bearer_matches("Basic s3cret", "s3cret"));
    EXPECT_FALSE(bearer_matches("s3cret", "s3cret"));
    EXPECT_FALSE(bearer_matches("", "s3cret"));
}

}  // namespace

}  // namespace quenmar
