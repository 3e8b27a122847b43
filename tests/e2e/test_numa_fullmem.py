"""Full-memory pool mode on a simulated two-node machine (HWLOC_SYNTHETIC):
one dataset per node (resident memory reaches two datasets), the banner says
how many nodes, the refused binding (hwloc cannot bind on a simulated machine)
is said once, and the workers of both nodes find shares the pool accepts."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import BANNER_NUMA, NUMA_BINDING_FALLBACK, NUMA_SIMULATED, SEED_READY_RE  # noqa: E402

# Two nodes of one processor each: worker 0 on node 0, worker 1 on node 1.
TWO_NODES = "pack:2 numa:1 l3:1(size=32MiB) core:1 pu:1"
THREADS = 2
DATASET = 2181038016
TARGET = bytes([0x00]) + b"\xff" * 31    # about one hash in 256
BUILD_DEADLINE = 900.0
GIB = 1 << 30


class TwoNodes(unittest.TestCase):
    def test_one_dataset_per_node(self):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self, target=h.TARGET)
        address = h.address_of(pool)
        args = ["--pool", address, "--threads", str(THREADS), "--worker", "numa"]
        miner = h.start_miner(self, args, env=h.miner_env(HWLOC_SYNTHETIC=TWO_NODES))
        conn = pool.accept(timeout=h.T_START)
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        self.assertIn(BANNER_NUMA.format(2) + "\n", miner.out.raw(until=banner_end))
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "numa"))
        conn.serve_shares()
        conn.send_login_result()

        t0 = time.monotonic()
        job = conn.send_job(seed=h.SEED_A, job_id="numa", target=TARGET)
        ready = miner.out.wait_line(SEED_READY_RE, BUILD_DEADLINE).text
        h.log("two datasets: %s, %.0f s after the job" % (ready, time.monotonic() - t0))
        # Printed before the ready line, but on the other stream: its reader may come later.
        refusal = NUMA_BINDING_FALLBACK.format(NUMA_SIMULATED)
        miner.err.wait_line(refusal, timeout=h.T_QUICK)

        # Worker 1 hashes from the upper half of the nonces.
        deadline = time.monotonic() + 300
        while True:
            shares = h.valid_shares(conn, job.job_id)
            self.assertEqual([s for s in shares if not s.valid], [])
            halves = {int(s.nonce, 16) >= 1 << 31 for s in shares}
            if halves == {False, True}:
                break
            self.assertLess(time.monotonic(), deadline, "shares from both nodes: %s" % shares)
            time.sleep(0.5)
        # Said once, not per thread: every thread bound itself before it hashed, so before
        # the fence's answer.
        _, fenced = h.fence(miner, conn)
        self.assertEqual(miner.err.count(refusal, until=fenced), 1, miner.err.texts(until=fenced))
        peak = miner.peak_rss()
        h.log("VmHWM %.2f GiB with two datasets" % (peak / GIB))
        self.assertGreater(peak, 2 * DATASET, "two datasets were never resident")


if __name__ == "__main__":
    unittest.main()
