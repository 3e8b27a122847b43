"""Hostile pool: the seed goes A, B, A in full-memory mode (2 GB dataset each).

Each change rebuilds once (one pair of "[seme]" lines). The old dataset is let
go before the new one is allocated: the previous job is withdrawn (no more of
its shares once the change-over has begun, but for one in flight) and the
workers wait while the new dataset fills, so resident memory never holds two
datasets: its peak over A, B, A (the kernel's VmHWM) stays under 2.6 GiB, one
dataset (2.03 GiB) with the VMs and a margin, where the old way needed 4.3 GiB.
Once the change-over settles (waited for), resident memory is back to about one dataset.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import GIB, MIB, HostileCase, RssSampler, fence, log, read_login  # noqa: E402
from miner_texts import LOGIN_ACCEPTED_RE, SEED_READY_RE  # noqa: E402
from test_seed_switch import SEED_A, SEED_B  # noqa: E402

# Full-memory hashing is fast: about one hash in 256 is a share, so the test pool's
# light-mode checks keep up.
TARGET = bytes([0x00]) + b"\xff" * 31
DATASET = 2181038016
BUILD_DEADLINE = 600.0
SETTLE_DEADLINE = 60.0   # for resident memory to come back to about one dataset
PEAK_LIMIT = int(2.6 * GIB)


class SeedSwitchFullMemTest(HostileCase):
    light = False
    dataset_resident = True   # false in huge pages, which VmRSS does not count

    def wait_shares_for(self, conn, job_id, count, since=0, timeout=BUILD_DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            mine = [s for s in conn.shares[since:] if s.job_id == job_id]
            if len(mine) >= count:
                self.assertTrue(all(s.valid for s in mine), mine)
                return
            self.assertLess(time.monotonic(), deadline, "no shares for %s" % job_id)
            self.assertAlive()
            time.sleep(0.2)

    def change_seed(self, conn, sampler, seed, job_id, old_job_id):
        miner = self.miner
        out_mark = miner.out.mark()
        t0 = time.monotonic()
        conn.send_job(seed=seed, job_id=job_id, target=TARGET)
        miner.out.wait_line(self.seed_start, 60, start=out_mark)
        during_from = len(conn.shares)
        ready = miner.out.wait_line(SEED_READY_RE, BUILD_DEADLINE, start=out_mark).text
        during = conn.shares[during_from:]
        old_during = [s for s in during if s.job_id == old_job_id]
        log("%s: %s; %d shares for %s during the build" % (job_id, ready, len(old_during),
                                                           old_job_id))
        self.assertLessEqual(len(old_during), 2, "the previous job was still hashed during the build")
        self.wait_shares_for(conn, job_id, 2, since=during_from)
        settled = self.wait_one_dataset("after the change to %s" % job_id)
        peak = sampler.max_between(t0)
        log("%s: RSS peak during the change-over %.2f GiB, settled %.2f GiB"
            % (job_id, peak / GIB, settled / GIB))
        said, _ = fence(miner, conn, start=out_mark)   # the change's lines came before it
        self.assertEqual(miner.out.count(self.seed_start, out_mark, until=said), 1)
        self.assertEqual(miner.out.count(SEED_READY_RE, out_mark, until=said), 1)
        return settled, peak

    def wait_one_dataset(self, when):
        """Waits until resident memory is about one dataset with the VMs (the dataset
        itself counted only when resident, not in huge pages); returns it. The old
        dataset goes before the new one is allocated: a second one never comes."""
        low = DATASET - 64 * MIB if self.dataset_resident else 0
        return self.miner.wait_proc(self.miner.rss, lambda rss: low < rss < DATASET + 512 * MIB,
                                    "resident memory of about one dataset %s" % when, timeout=SETTLE_DEADLINE)

    def test_a_b_a_full_memory(self):
        miner = self.miner
        sampler = RssSampler(self, miner, interval=0.2)
        conn = self.listener.accept()
        # The first job builds the first dataset: a build's deadline, longer than a
        # share's (mine_well's), which a 2 GB build on a busy machine can pass.
        read_login(self, conn)
        conn.serve_shares()
        out_mark = miner.out.mark()
        conn.send_login_result()
        conn.send_job(seed=SEED_A, job_id="A1", target=TARGET)
        self.wait_shares_for(conn, "A1", 2)
        said, _ = fence(miner, conn, start=out_mark)
        self.assertEqual(miner.out.count(LOGIN_ACCEPTED_RE, out_mark, until=said), 1)
        self.assertEqual(miner.out.count(self.seed_start, out_mark, until=said), 1)
        self.assertEqual(miner.out.count(SEED_READY_RE, out_mark, until=said), 1)
        first = self.wait_one_dataset("on A1")
        log("A1: RSS %.2f GiB with one dataset" % (first / GIB))

        b_settled, b_peak = self.change_seed(conn, sampler, SEED_B, "B1", "A1")
        a_settled, a_peak = self.change_seed(conn, sampler, SEED_A, "A2", "B1")
        peak = miner.peak_rss()
        log("RSS full-mem: one dataset %.2f GiB; A->B peak %.2f settled %.2f; B->A peak %.2f "
            "settled %.2f GiB; samples %d; peak over A, B, A %.2f GiB"
            % (first / GIB, b_peak / GIB, b_settled / GIB, a_peak / GIB, a_settled / GIB,
               len(sampler.samples), peak / GIB))
        self.assertLess(peak, PEAK_LIMIT, "two datasets were resident at once during a change of seed")
        self.assert_clean_finish(connections=1, builds=3, all_shares_valid=True)


if __name__ == "__main__":
    unittest.main()
