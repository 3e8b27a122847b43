"""The watchdog against stuck threads: one thread of the real miner is stopped
(ptrace stops that thread alone) while the others run on, and the pings to the
service manager must stop within that thread's allowed silence, then come back
when it runs again. The threads are found by the names they carry. The two
cases run side by side; the longer, a worker's 60 s of allowed silence, makes
the test's time (about a minute and a half): labelled slow.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from test_notify import WATCHDOG, WATCHDOG_USEC, NotifySocket  # noqa: E402

READER_ALLOWED_SILENCE = 20   # the connection thread's, in connection.hpp
WORKER_ALLOWED_SILENCE = 60   # a hashing thread's, in worker.cpp


class StuckThreads(unittest.TestCase):

    def test_a_stuck_thread_stops_the_watchdog(self):
        """Two miners side by side, one thread of each stopped while the others go on
        beating: in one the thread that reads the pool (workers and reporter beat on), in
        the other a hashing thread of two. Each miner's pings must stop within that
        thread's allowed silence, and come back when it runs again. The threads are found
        by the names each says it has (top -H, /proc)."""
        cases = []
        for threads in (1, 2):
            notify = NotifySocket(self)
            cases.append((notify, m.MiningSession(self, threads=threads, env=m.monitoring_env(
                NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=WATCHDOG_USEC))))
        (reader_notify, reader), (worker_notify, worker) = cases
        reader.wait_shares(1)
        worker.wait_shares(1)
        expected = sorted([os.path.basename(h.MINER)[:15], "hash-0", "hash-1", "report", "status", "http",
                           "signals", "console"])
        names = worker.miner.wait_threads(lambda names: sorted(names) == expected, "threads named %s" % expected)

        # The connection's reader beats at every line and wake-up (5 s): back at once.
        # A worker beats every 32 hashes: back within the time of a handful of shares.
        stuck = [("the connection thread", reader_notify, reader.miner.pid, READER_ALLOWED_SILENCE, h.T_QUICK),
                 ("a hashing thread", worker_notify, names["hash-1"][0], WORKER_ALLOWED_SILENCE, h.T_SHARES)]
        frozen = [(h.freeze_thread(self, tid), time.monotonic()) for _, _, tid, _, _ in stuck]
        for (what, notify, _, allowed, back), (thaw, frozen_at) in zip(stuck, frozen):
            with self.subTest(stuck=what):
                time.sleep(max(0.0, frozen_at + allowed + 6 - time.monotonic()))
                late = [t - frozen_at for t in notify.times(WATCHDOG) if t > frozen_at + allowed + 2]
                self.assertEqual(late, [], "the watchdog went on pinging for %s, stuck" % what)
                thaw()
                thawed_at = time.monotonic()
                notify.wait("WATCHDOG=1 once %s runs again" % what,
                            lambda n=notify: any(t > thawed_at for t in n.times(WATCHDOG)), back)
        self.assertTrue(reader.miner.alive())
        self.assertTrue(worker.miner.alive())


if __name__ == "__main__":
    unittest.main()
