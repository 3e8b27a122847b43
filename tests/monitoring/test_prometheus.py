"""A real Prometheus server scrapes the miner's /metrics during a mining session:
its own parser must accept the exposition (the target is up, with no scrape
error) and the figures it stored must agree with the miner's /status."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402

CONFIG = """\
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quenmar
    metrics_path: /metrics
    static_configs:
      - targets: ["{target}"]
"""


@unittest.skipUnless(os.access(m.PROMETHEUS, os.X_OK),
                     "%s is not installed (Debian package prometheus)" % m.PROMETHEUS)
class ScrapedByPrometheus(unittest.TestCase):

    def test_prometheus_scrapes_and_stores_the_figures(self):
        s = m.MiningSession(self, threads=1)
        # Prometheus starts while the miner builds its context: its first scrapes may come
        # before any hash, so the figures below are waited for until they show hashing.
        p = m.PrometheusServer(self, CONFIG.format(target="127.0.0.1:%d" % s.http_port))
        s.wait_shares(2)

        def target_up():
            targets = p.api("/api/v1/targets")["activeTargets"]
            self.assertLessEqual(len(targets), 1, targets)
            p.seen = targets   # a target that stays down shows why in the failure
            return targets[0] if targets and targets[0]["health"] == "up" else None

        target = p.wait_for("target up", target_up)
        m.log("scrape target: %s" % json.dumps(target))
        self.assertEqual(target["scrapeUrl"], s.base + "/metrics")
        self.assertEqual(target["lastError"], "")

        def query(expression):
            data = p.api("/api/v1/query", query=expression)
            return data if data["result"] else None

        def hashed(data):
            return data if data and any(float(r["value"][1]) > 0 for r in data["result"]) else None

        hashes = p.wait_for("quenmar_hashes_total above 0", lambda: hashed(query("quenmar_hashes_total")))
        status = s.status()   # read after the scrape that Prometheus answered with
        print("query quenmar_hashes_total: " + json.dumps(hashes), flush=True)
        (sample,) = hashes["result"]
        self.assertEqual(sample["metric"], {"__name__": "quenmar_hashes_total", "instance": target["labels"]["instance"],
                                            "job": "quenmar"})
        stored = float(sample["value"][1])
        self.assertGreater(stored, 0)
        self.assertLessEqual(stored, status["hashes_total"])

        info = p.wait_for("quenmar_build_info", lambda: query("quenmar_build_info"))
        print("query quenmar_build_info: " + json.dumps(info), flush=True)
        (sample,) = info["result"]
        self.assertEqual(sample["metric"]["version"], status["version"])
        self.assertEqual(sample["value"][1], "1")

        # Every family came through, the hash rate with its three windows.
        windows = p.wait_for("quenmar_hashrate", lambda: query("quenmar_hashrate"))
        self.assertEqual(sorted(r["metric"]["window"] for r in windows["result"]), ["10s", "15m", "60s"])
        names = p.api("/api/v1/label/__name__/values")
        quenmar = sorted(name for name in names if name.startswith("quenmar_"))
        self.assertEqual(quenmar, sorted(
            ["quenmar_hashes_total", "quenmar_shares_sent_total", "quenmar_shares_accepted_total",
             "quenmar_shares_rejected_total", "quenmar_shares_unanswered_total", "quenmar_connections_total",
             "quenmar_hashrate", "quenmar_thread_hashrate", "quenmar_datasets", "quenmar_paused",
             "quenmar_connected", "quenmar_job_height", "quenmar_uptime_seconds", "quenmar_build_info",
             "quenmar_pool_info", "quenmar_worker_info", "quenmar_failovers_total",
             "quenmar_share_latency_seconds_bucket", "quenmar_share_latency_seconds_sum",
             "quenmar_share_latency_seconds_count", "quenmar_last_accepted_share_timestamp_seconds",
             "quenmar_context_builds_total", "quenmar_context_build_seconds"]))
        process = sorted(name for name in names if name.startswith("process_"))
        self.assertEqual(process, sorted(
            ["process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds", "process_max_fds",
             "process_start_time_seconds"]))
        self.assertTrue(s.miner.alive())


if __name__ == "__main__":
    unittest.main()
