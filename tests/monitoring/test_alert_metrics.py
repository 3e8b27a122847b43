"""The figures the farm's alerts go by, from the real miner on loopback pools, read
through /metrics and /status:

- the share latency, timed from a share's submit to the pool's answer: shares the
  pool answers only after a delay land above that delay, every answer is one
  observation, and the last accepted share's time follows the answers;
- the pool of the current or last connection and its role, and the failovers: a
  move to a backup counts, a failback does not, the return to the backup after
  --pool failed its one try does;
- the worker name, the context builds, and the process figures every Prometheus
  client exports, against what the system says about the process.
Each fact is read by polling until it shows, never once after a sleep.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import FAILBACK  # noqa: E402

ANSWER_DELAY = 0.6   # seconds the pool holds its answers back: above the 0.5 s bucket
FAILBACK_SECS = 10   # time on the backup before each try of --pool, long enough to see each count


def metrics(base):
    return m.parse_exposition(m.get_text(base + "/metrics"))


def value(families, name, labels=None):
    """The one sample of a family (with those labels, when given)."""
    samples = [v for l, v in families[name].samples if labels is None or l == labels]
    assert len(samples) == 1, (name, families[name].samples)
    return samples[0]


def wait_metrics(test, miner, base, predicate, what, timeout=h.T_SHARES):
    """Polls /metrics until predicate(families) is true; returns those families."""
    deadline = time.monotonic() + timeout
    while True:
        families = metrics(base)
        if predicate(families):
            return families
        if time.monotonic() > deadline:
            test.fail("/metrics never showed %s within %ss\n%s" % (what, timeout, miner.describe()))
        time.sleep(0.3)


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")   # utime and stime


def soft_fd_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no Max open files in /proc/%d/limits" % pid)


class AlertFigures(unittest.TestCase):

    def test_share_latency_and_the_rigs_facts(self):
        before_start = time.time()
        s = m.MiningSession(self, threads=1)
        after_start = time.time()
        s.wait_shares(2)
        s.stop_answering(shares=2)
        _, status = s.go_quiet()
        answered = status["shares"]["accepted"] + status["shares"]["rejected"]
        waiting = status["shares"]["sent"] - answered
        self.assertGreaterEqual(waiting, 2, status)

        # Every answer so far is one observation of the histogram.
        name = "quenmar_share_latency_seconds"
        families = wait_metrics(self, s.miner, s.base, lambda f: m.histogram(f[name])[2] == answered,
                                "a latency for each of the %d answers" % answered)
        before, sum_before, _ = m.histogram(families[name])
        self.assertEqual(list(before), ["0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "10", "+Inf"])
        accepted_at = value(families, "quenmar_last_accepted_share_timestamp_seconds")
        self.assertTrue(before_start - 1 <= accepted_at <= time.time() + 1, accepted_at)

        # The pool answers the shares still waiting, late: each took longer than 0.5 s.
        time.sleep(ANSWER_DELAY)
        acked_at = time.time()
        for _ in range(waiting):
            s.conn.send_ack(True)
        families = wait_metrics(self, s.miner, s.base,
                                lambda f: m.histogram(f[name])[2] == answered + waiting,
                                "the %d late answers timed" % waiting)
        after, sum_after, count = m.histogram(families[name])
        m.log("latency buckets before %s, after %s" % (before, after))
        for bound in ("0.01", "0.025", "0.05", "0.1", "0.25", "0.5"):
            self.assertEqual(after[bound], before[bound], "a late answer counted within %s s" % bound)
        self.assertEqual(after["+Inf"], count)
        self.assertGreaterEqual(sum_after - sum_before, waiting * ANSWER_DELAY)
        self.assertGreaterEqual(value(families, "quenmar_last_accepted_share_timestamp_seconds"), int(acked_at))
        status = s.status()
        self.assertEqual(status["share_latency"]["answered"], count)
        self.assertGreaterEqual(status["share_latency"]["last_s"], ANSWER_DELAY)
        self.assertGreaterEqual(status["shares"]["last_accepted_t"], int(acked_at))

        # The pool of this connection, --pool; the worker; one context built.
        self.assertEqual(value(families, "quenmar_pool_info"), 1)
        self.assertEqual(families["quenmar_pool_info"].samples[0][0], {"pool": s.address, "role": "primary"})
        self.assertEqual(status["connection"], {"pool": s.address, "role": "primary"})
        self.assertEqual(value(families, "quenmar_worker_info", {"worker": s.WORKER}), 1)
        self.assertEqual(status["worker"], s.WORKER)
        self.assertEqual(value(families, "quenmar_failovers_total"), 0)
        self.assertEqual(value(families, "quenmar_context_builds_total"), 1)
        build = value(families, "quenmar_context_build_seconds")
        self.assertGreater(build, 0)
        self.assertEqual(status["context_builds"], {"count": 1, "last_s": build})

        # The process, as the system sees it.
        fds_outside = s.miner.fd_count()
        families = metrics(s.base)
        rss = s.miner.rss()
        cpu = process_cpu_seconds(s.miner.pid)
        start = value(families, "process_start_time_seconds")
        self.assertTrue(before_start - 1.5 <= start <= after_start + 1.5, (before_start, start, after_start))
        resident = value(families, "process_resident_memory_bytes")
        self.assertTrue(0.5 * rss <= resident <= 1.5 * rss, (resident, rss))
        self.assertTrue(0 < value(families, "process_cpu_seconds_total") <= cpu + 0.5, cpu)
        # Our own request's socket may be open while the miner counts.
        self.assertLessEqual(abs(value(families, "process_open_fds") - fds_outside), 2, fds_outside)
        self.assertEqual(value(families, "process_max_fds"), soft_fd_limit(s.miner.pid))
        self.assertEqual(status["process"]["start_t"], start)

    def test_failover_counts_and_the_backups_role(self):
        pool = h.start_pool(self, serve=True, job_interval=0)
        primary, backup = h.refusing_address(self), h.address_of(pool)
        port = m.free_port()
        base = "http://127.0.0.1:%d" % port
        miner = h.start_miner(self, h.pool_args(primary, 1, "monitor", "--backup-pool", backup, "--failback", str(FAILBACK_SECS),
                                                "--http", "127.0.0.1:%d" % port), env=m.monitoring_env())
        pool.accept(timeout=h.CONNECT_DEADLINE)   # three refusals on --pool, then the backup

        def on_backup(failovers):
            def check(families):
                return value(families, "quenmar_failovers_total") == failovers and \
                    "quenmar_pool_info" in families and \
                    families["quenmar_pool_info"].samples == [({"pool": backup, "role": "backup"}, 1.0)]
            return check

        wait_metrics(self, miner, base, on_backup(1), "one failover, to the backup")
        status = m.get_json(base + "/status")
        self.assertEqual((status["connection"], status["failovers"]), ({"pool": backup, "role": "backup"}, 1))

        # After some seconds on the backup, one try of --pool (a failback: not counted),
        # refused, and back to the backup (a failover) for as long again; the role is
        # still the last connection's.
        miner.out.wait_line(FAILBACK.format(FAILBACK_SECS, backup, primary), timeout=h.END_DEADLINE)
        pool.accept(timeout=h.CONNECT_DEADLINE)
        wait_metrics(self, miner, base, on_backup(2), "the return to the backup counted")
        self.assertTrue(miner.alive())


if __name__ == "__main__":
    unittest.main()
