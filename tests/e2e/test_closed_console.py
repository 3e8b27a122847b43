"""A console whose reader goes away, as with `quenmar-miner ... | tee log` when tee
ends: the lines that cannot be written are dropped and mining goes on."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import pool_banner  # noqa: E402


class ClosedConsole(unittest.TestCase):

    def test_mining_goes_on_after_standard_output_is_closed(self):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self)
        address = h.address_of(pool)
        banner = pool_banner(address, "e2e", 1)
        # Standard output's reader takes the banner, then goes away.
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"), out_limit=len(banner.encode()))
        miner.out.wait_closed(h.T_START)
        self.assertEqual(miner.out.raw(), banner)

        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        conn.serve_shares()
        conn.send_login_result()     # a line on standard output, now unwritable
        job = conn.send_job(seed=h.SEED_A)   # two more: the seed lines
        h.wait_job_shares(self, conn, job, 2)
        conn.wait_stats(1, timeout=h.T_QUICK)   # the status line went nowhere too
        conn.send_line('{"type":"error","message":"ancora qui?"}')
        time.sleep(1.0)
        shares = len(h.valid_shares(conn, job.job_id))
        h.wait_job_shares(self, conn, job, shares + 1)
        self.assertTrue(miner.alive(), "the miner ended with status %r" % miner.returncode)
        miner.stop()
        self.assertEqual(miner.err.raw(), "")


if __name__ == "__main__":
    unittest.main()
