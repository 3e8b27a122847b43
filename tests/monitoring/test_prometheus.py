"""A real Prometheus server scrapes the miner's /metrics during a mining session:
its own parser must accept the exposition (the target is up, with no scrape
error) and the figures it stored must agree with the miner's /status."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402

PROMETHEUS = "/usr/bin/prometheus"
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
T_PROMETHEUS = 120.0   # start, first scrapes, a query; a loaded machine is slow at all of them


@unittest.skipUnless(os.access(PROMETHEUS, os.X_OK), "%s is not installed (Debian package prometheus)" % PROMETHEUS)
class ScrapedByPrometheus(unittest.TestCase):

    def start_prometheus(self, target):
        """Prometheus on a loopback port of its own, with fresh storage; its base URL."""
        folder = tempfile.TemporaryDirectory(prefix="prometheus-")
        self.addCleanup(folder.cleanup)
        config = os.path.join(folder.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(CONFIG.format(target=target))
        port = m.free_port()
        self.prometheus_log = os.path.join(folder.name, "prometheus.log")
        with open(self.prometheus_log, "w") as log_file:
            proc = subprocess.Popen([PROMETHEUS, "--config.file=" + config,
                                     "--storage.tsdb.path=" + os.path.join(folder.name, "data"),
                                     "--web.listen-address=127.0.0.1:%d" % port],
                                    stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT,
                                    cwd=folder.name)
        self.addCleanup(self.stop_prometheus, proc)
        m.log("started prometheus pid %d on 127.0.0.1:%d" % (proc.pid, port))
        return proc, "http://127.0.0.1:%d" % port

    def stop_prometheus(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(30)

    def prometheus_tail(self):
        with open(self.prometheus_log, errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def api(self, base, path, **params):
        url = base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        answer = m.get_json(url)
        self.assertEqual(answer.get("status"), "success", answer)
        return answer["data"]

    seen = None   # the scrape targets last listed

    def wait_for(self, proc, what, probe):
        """Calls probe() until it returns something true (errors count as not yet)."""
        deadline = time.monotonic() + T_PROMETHEUS
        last = None
        while time.monotonic() < deadline:
            self.assertIsNone(proc.poll(), "prometheus ended:\n" + self.prometheus_tail())
            try:
                last = probe()
                if last:
                    return last
            except OSError as error:   # not listening yet
                last = error
            time.sleep(0.5)
        self.fail("prometheus: no %s within %ss (last: %r; targets: %s)\n%s" % (
            what, T_PROMETHEUS, last, json.dumps(self.seen), self.prometheus_tail()))

    def test_prometheus_scrapes_and_stores_the_figures(self):
        s = m.MiningSession(self, threads=1)
        # Prometheus starts while the miner builds its context: its first scrapes may come
        # before any hash, so the figures below are waited for until they show hashing.
        proc, base = self.start_prometheus("127.0.0.1:%d" % s.http_port)
        s.wait_shares(2)

        def target_up():
            targets = self.api(base, "/api/v1/targets")["activeTargets"]
            self.assertLessEqual(len(targets), 1, targets)
            self.seen = targets   # a target that stays down shows why in the failure
            return targets[0] if targets and targets[0]["health"] == "up" else None

        target = self.wait_for(proc, "target up", target_up)
        m.log("scrape target: %s" % json.dumps(target))
        self.assertEqual(target["scrapeUrl"], s.base + "/metrics")
        self.assertEqual(target["lastError"], "")

        def query(expression):
            data = self.api(base, "/api/v1/query", query=expression)
            return data if data["result"] else None

        def hashed(data):
            return data if data and any(float(r["value"][1]) > 0 for r in data["result"]) else None

        hashes = self.wait_for(proc, "quenmar_hashes_total above 0", lambda: hashed(query("quenmar_hashes_total")))
        status = s.status()   # read after the scrape that Prometheus answered with
        print("query quenmar_hashes_total: " + json.dumps(hashes), flush=True)
        (sample,) = hashes["result"]
        self.assertEqual(sample["metric"], {"__name__": "quenmar_hashes_total", "instance": target["labels"]["instance"],
                                            "job": "quenmar"})
        stored = float(sample["value"][1])
        self.assertGreater(stored, 0)
        self.assertLessEqual(stored, status["hashes_total"])

        info = self.wait_for(proc, "quenmar_build_info", lambda: query("quenmar_build_info"))
        print("query quenmar_build_info: " + json.dumps(info), flush=True)
        (sample,) = info["result"]
        self.assertEqual(sample["metric"]["version"], status["version"])
        self.assertEqual(sample["value"][1], "1")

        # Every family came through, the hash rate with its three windows.
        windows = self.wait_for(proc, "quenmar_hashrate", lambda: query("quenmar_hashrate"))
        self.assertEqual(sorted(r["metric"]["window"] for r in windows["result"]), ["10s", "15m", "60s"])
        names = self.api(base, "/api/v1/label/__name__/values")
        quenmar = sorted(name for name in names if name.startswith("quenmar_"))
        self.assertEqual(quenmar, sorted(
            ["quenmar_hashes_total", "quenmar_shares_sent_total", "quenmar_shares_accepted_total",
             "quenmar_shares_rejected_total", "quenmar_shares_unanswered_total", "quenmar_connections_total",
             "quenmar_hashrate", "quenmar_thread_hashrate", "quenmar_datasets", "quenmar_paused",
             "quenmar_connected", "quenmar_job_height", "quenmar_uptime_seconds", "quenmar_build_info"]))
        self.assertTrue(s.miner.alive())


if __name__ == "__main__":
    unittest.main()
