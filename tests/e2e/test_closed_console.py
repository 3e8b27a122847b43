"""A console that does not take the miner's lines: one whose reader goes away (as
with `quenmar-miner ... | tee log` when tee ends), whose lines are dropped and
mining goes on; one closed before the start (`>&-`, `2>&-`), whose lines go
nowhere and never to the pool."""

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


class ClosedAtStart(unittest.TestCase):
    """Started with a standard descriptor closed, the miner must not let its first
    socket take that number: the pool would receive the console's lines."""

    def test_the_pool_receives_only_the_wire_lines(self):
        h.warm_verifier(h.KEY_A)
        for closed in (1, 2):
            with self.subTest(closed=closed):
                listener = h.Listener(self)
                miner = h.start_miner(self, h.pool_args("127.0.0.1:%d" % listener.port, 1, "chiuso"),
                                      closed_fds=(closed,))
                conn = listener.accept(timeout=h.T_START)
                self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "chiuso"))
                conn.serve_shares()
                conn.send_login_result()        # "[pool] login accettato…" on standard output
                conn.send_line("non JSON")      # "[!!] messaggio non JSON…" on standard error
                job = conn.send_job(seed=h.SEED_A)   # "[seme]…" and "[job]…" on standard output
                # The lines above came before the job's first share, the status line with the stat.
                h.wait_job_shares(self, conn, job, 1)
                conn.wait_stats(1, timeout=h.T_END)
                with conn._cond:
                    lines = list(conn.lines_received)
                self.assertEqual(lines[0], h.login_bytes("", "chiuso"))
                stray = [line for line in lines[1:] if not line.startswith(b'{"method":"')]
                self.assertEqual(stray, [], "console lines sent to the pool")
                for line in lines[1:]:
                    if line.startswith(b'{"method":"stat"'):
                        h.check_stat(self, line)
                    else:
                        h.check_submit(self, line)
                self.assertTrue(miner.alive(), miner.describe())
                miner.stop()


if __name__ == "__main__":
    unittest.main()
