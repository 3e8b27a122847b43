"""The watchdog against stuck threads: one thread of the real miner is stopped
(ptrace stops that thread alone) while the others run on, and the pings to the
service manager must stop within that thread's allowed silence, then come back
when it runs again. The threads are found by the names they carry. About two
minutes: labelled slow.
"""

import ctypes
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from test_notify import WATCHDOG, WATCHDOG_USEC, NotifySocket  # noqa: E402

PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
WALL = 0x40000000
READER_ALLOWED_SILENCE = 20   # the connection thread's, in connection.hpp
WORKER_ALLOWED_SILENCE = 60   # a hashing thread's, in worker.cpp


def freeze_thread(test, tid):
    """Stops one thread of another process (ptrace's group-stop of that thread alone) and
    returns the function that lets it run again. The rest of the process runs on."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
        raise unittest.SkipTest("ptrace refused here (errno %d): cannot stop one thread" % ctypes.get_errno())
    libc.ptrace(PTRACE_INTERRUPT, tid, None, None)
    os.waitpid(tid, WALL)

    def thaw():
        libc.ptrace(PTRACE_DETACH, tid, None, None)
    test.addCleanup(thaw)
    return thaw


class StuckThreads(unittest.TestCase):

    def test_the_watchdog_stops_when_the_connection_thread_is_stuck(self):
        """Workers and the reporter go on beating while the thread that reads the pool is
        stopped: the watchdog's pings must stop all the same, within that thread's allowed
        silence, and come back when it runs again."""
        notify = NotifySocket(self)
        s = m.MiningSession(self, threads=1, env=m.monitoring_env(NOTIFY_SOCKET=notify.path,
                                                                   WATCHDOG_USEC=WATCHDOG_USEC))
        s.wait_shares(1)
        thaw = freeze_thread(self, s.miner.pid)   # the main thread runs the connection
        frozen_at = time.monotonic()
        time.sleep(READER_ALLOWED_SILENCE + 6)
        late = [t - frozen_at for t in notify.times(WATCHDOG) if t > frozen_at + READER_ALLOWED_SILENCE + 2]
        self.assertEqual(late, [], "the watchdog went on pinging for a stuck connection thread")
        self.assertTrue(s.miner.alive())
        thaw()
        thawed_at = time.monotonic()
        notify.wait("WATCHDOG=1 once the thread runs again",
                    lambda: any(t > thawed_at for t in notify.times(WATCHDOG)), h.T_QUICK)

    def test_threads_are_named_and_a_stuck_worker_stops_the_watchdog(self):
        """Each thread says what it is (top -H, /proc); a hashing thread that stops while
        the others go on stops the pings within its allowed silence."""
        notify = NotifySocket(self)
        s = m.MiningSession(self, threads=2, env=m.monitoring_env(NOTIFY_SOCKET=notify.path,
                                                                   WATCHDOG_USEC=WATCHDOG_USEC))
        s.wait_shares(1)
        names = s.miner.thread_names()
        self.assertEqual(sorted(names), sorted([os.path.basename(h.MINER)[:15], "hash-0", "hash-1", "report",
                                                "status", "http", "signals"]), names)
        thaw = freeze_thread(self, names["hash-1"][0])
        frozen_at = time.monotonic()
        time.sleep(WORKER_ALLOWED_SILENCE + 6)
        late = [t - frozen_at for t in notify.times(WATCHDOG) if t > frozen_at + WORKER_ALLOWED_SILENCE + 2]
        self.assertEqual(late, [], "the watchdog went on pinging for a stuck hashing thread")
        thaw()
        thawed_at = time.monotonic()
        notify.wait("WATCHDOG=1 once the worker runs again",
                    lambda: any(t > thawed_at for t in notify.times(WATCHDOG)), h.T_QUICK)



if __name__ == "__main__":
    unittest.main()
