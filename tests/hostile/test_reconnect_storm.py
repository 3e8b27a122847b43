"""Hostile pool: accept, read the login, close; 30 times in a row.

The first connection mines (so the RandomX context exists and stays in the
slot), then every connection is closed by the pool right after the login. Each
end must print the close line and be followed by a 1 s wait. After the 1st and
after the 30th reconnection (same phase: login read, no job yet) the miner's
open descriptors must be exactly the same, its thread count the same, and its
resident memory within 8 MiB. Then a well-behaved connection mines on the kept
context (no "[seme]" line).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import MIB, HostileCase, log, read_login  # noqa: E402
from miner_texts import CLOSED  # noqa: E402

CLOSES = 30
RSS_TOLERANCE = 8 * MIB
CONNECTION_THREADS = {"hash-0", "report"}   # a connection's worker (--threads 1) and reporter


class ReconnectStormTest(HostileCase):

    def snapshot(self):
        # The connection's threads start right after the login: wait until they run.
        names = self.miner.wait_threads(lambda names: CONNECTION_THREADS <= set(names),
                                        "the connection's threads %s" % sorted(CONNECTION_THREADS))
        return {"fds": self.miner.fds(), "rss": self.miner.rss(),
                "threads": sum(len(ids) for ids in names.values())}

    def test_30_accept_and_close(self):
        miner = self.miner
        conn = self.listener.accept()
        self.mine_well(conn, shares=1, expect_seed_lines=1)
        out_mark = miner.out.mark()
        conn.close()
        ended = self.wait_close_line(start=out_mark)
        snaps = {}
        for k in range(2, CLOSES + 2):     # connections 2 .. 31
            conn = self.accept_after(ended, 1)
            read_login(self, conn)
            snaps[k] = self.snapshot()
            self.assertAlive()
            if k == CLOSES + 1:
                break
            out_mark = miner.out.mark()
            conn.close()
            ended = self.wait_close_line(start=out_mark)

        first, last = snaps[2], snaps[CLOSES + 1]
        rss_all = [s["rss"] for s in snaps.values()]
        fd_all = [len(s["fds"]) for s in snaps.values()]
        log("after the 1st reconnection: %d fds %r, %d threads, RSS %.1f MiB"
            % (len(first["fds"]), first["fds"], first["threads"], first["rss"] / MIB))
        log("after the 30th reconnection: %d fds %r, %d threads, RSS %.1f MiB"
            % (len(last["fds"]), last["fds"], last["threads"], last["rss"] / MIB))
        log("fd counts over the storm: min %d max %d; RSS min %.1f max %.1f MiB"
            % (min(fd_all), max(fd_all), min(rss_all) / MIB, max(rss_all) / MIB))
        self.assertEqual(len(last["fds"]), len(first["fds"]))
        self.assertEqual(sorted(last["fds"]), sorted(first["fds"]))
        self.assertEqual(last["threads"], first["threads"])
        self.assertLessEqual(abs(last["rss"] - first["rss"]), RSS_TOLERANCE)
        self.assertEqual(miner.out.count(CLOSED, until=ended), CLOSES)
        self.assertEqual(len(self.listener.accepted), CLOSES + 1)

        # The 31st connection behaves: the kept context serves its job.
        seed_mark = miner.out.mark()
        self.mine_well(conn, login=False, shares=2)
        self.assert_clean_finish(builds=0, since=seed_mark, closes=CLOSES)


if __name__ == "__main__":
    unittest.main()
