"""Hostile pool: the seed goes A, B, A (light mode).

Each change of seed rebuilds the RandomX context exactly once (one pair of
"[seme]" lines per change, start line before ready line); a further job on the
current seed builds nothing; after each change the shares are valid for the
new job (so they were hashed with the new seed's key). The old context is let
go before the new one is built, so resident memory never holds two: its peak
over A, B, A (the kernel's VmHWM) stays under 400 MiB, one 256 MiB cache plus
the VMs and the program, where two caches at once would pass 512 MiB.
"""

import hashlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import MIB, HostileCase, RssSampler, fence, log  # noqa: E402
from miner_texts import SEED_READY_RE  # noqa: E402

SEED_A = hashlib.sha256(b"hostile seed A").digest()
SEED_B = hashlib.sha256(b"hostile seed B").digest()
PEAK_LIMIT = 400 * MIB


def change_seed(test, conn, seed, job_id, builds, rss=None):
    """Sends a job on `seed`; checks that `builds` (0 or 1) context builds happen and
    that shares for the job are valid. Returns the job."""
    miner = test.miner
    out_mark = miner.out.mark()
    have = len(conn.shares)
    job = conn.send_job(seed=seed, job_id=job_id)
    deadline = time.monotonic() + 300
    while True:
        mine = [s for s in conn.shares[have:] if s.job_id == job.job_id]
        if len(mine) >= 2:
            break
        test.assertLess(time.monotonic(), deadline, "no shares for %s" % job_id)
        test.assertAlive()
        time.sleep(0.2)
    test.assertTrue(all(s.valid for s in mine), mine)
    said, _ = fence(miner, conn, start=out_mark)   # the job's lines came before it
    starts = miner.out.find(test.seed_start, out_mark, until=said)
    readies = miner.out.find(SEED_READY_RE, out_mark, until=said)
    test.assertEqual(len(starts), builds, miner.out.texts(out_mark, until=said))
    test.assertEqual(len(readies), builds, miner.out.texts(out_mark, until=said))
    if builds:
        test.assertLess(starts[0].index, readies[0].index)
        log("%s: %s" % (job_id, readies[0].text))
    # After the first share of the new job, no share may name an older job any more.
    first = next(i for i, s in enumerate(conn.shares) if i >= have and s.job_id == job.job_id)
    later = conn.shares[first:]
    test.assertEqual({s.job_id for s in later}, {job.job_id})
    return job


class SeedSwitchTest(HostileCase):

    def test_a_b_a(self):
        miner = self.miner
        conn = self.listener.accept()
        self.mine_well(conn, seed=SEED_A, job_id="A1", shares=1, expect_seed_lines=1)
        sampler = RssSampler(self, miner, interval=0.1)
        one_cache = miner.rss()   # the context built and a share hashed on it

        def back_to_one_cache(when):
            # The old context goes before the new one is built; waited for all the same.
            return miner.wait_proc(miner.rss, lambda rss: rss < one_cache + 64 * MIB,
                                   "resident memory back to about one cache %s" % when)
        change_seed(self, conn, SEED_A, "A2", builds=0)
        change_seed(self, conn, SEED_B, "B1", builds=1)
        change_seed(self, conn, SEED_B, "B2", builds=0)
        after_b = back_to_one_cache("after B")
        change_seed(self, conn, SEED_A, "A3", builds=1)
        after_a = back_to_one_cache("after A again")
        peak = miner.peak_rss()
        log("RSS light: one cache %.1f MiB, after B %.1f MiB, after A again %.1f MiB, "
            "peak %.1f MiB (sampled %.1f MiB)" % (one_cache / MIB, after_b / MIB, after_a / MIB, peak / MIB,
                                                  sampler.max_between(0) / MIB))
        self.assertLess(peak, PEAK_LIMIT, "two contexts were resident at once during a change of seed")
        self.assert_clean_finish(connections=1, builds=3, all_shares_valid=True)


if __name__ == "__main__":
    unittest.main()
