"""Hostile pool: 50 MB without a line feed.

The miner mines normally first (its resident memory then is the reference).
The pool then tries to push 50 MB of one unterminated line. The miner must end
the connection once the line passes 1 MiB ("riga della pool oltre 1048576
byte", a read failure followed by a 1 s wait), its resident memory must stay
near the reference the whole time (the kernel's own peak, VmHWM, reset before
the flood: the end comes too fast for sampling), and the next, well-behaved
connection must mine again on the kept context.

The same scenario runs again over TLS (EndlessLineTestTls: the pool behind the TLS front of
tools/testpool).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import MIB, Flooder, HostileCase, log  # noqa: E402
from miner_texts import LINE_TOO_LONG, READ_FAILED  # noqa: E402

FLOOD_BYTES = 50 * 1000 * 1000
RSS_TOLERANCE = 16 * MIB


class EndlessLineTest(HostileCase):

    def test_50mb_without_line_feed(self):
        miner = self.miner
        conn = self.listener.accept()
        # Steady state once shares flow: context built, worker hashing.
        self.mine_well(conn, shares=2, expect_seed_lines=1)
        miner.reset_peak_rss()
        before = miner.peak_rss()
        fds_before = miner.fd_count()

        err_mark = miner.err.mark()
        flooder = Flooder(conn.sock, FLOOD_BYTES)
        flooder.start()
        failed = self.wait_retry_line(READ_FAILED.format(LINE_TOO_LONG), 1, start=err_mark)
        peak_during = miner.peak_rss()
        self.assertAlive()

        conn2 = self.accept_after(failed, 1)
        self.assertTrue(flooder.done.wait(60), "the flooder still sends to a connection the miner ended")
        log("flooder: %d bytes sent before it stopped (%s)" % (flooder.sent, flooder.error))
        self.assertLess(flooder.sent, FLOOD_BYTES, "the miner should stop reading at 1 MiB")
        self.assertGreater(flooder.sent, 1048576, "the line bound was hit before 1 MiB arrived?")

        self.mine_well(conn2, shares=2, expect_seed_lines=0)   # same seed: context kept
        after = miner.rss()
        peak_all = miner.peak_rss()   # the kernel's own peak: it holds whatever came since the reset
        # The old connection is let go before its end is reported; waited for all the same.
        fds_after = miner.wait_proc(miner.fd_count, lambda fds: fds == fds_before,
                                    "as many descriptors as before the flood (%d)" % fds_before)
        log("RSS before %.1f MiB, peak during flood %.1f MiB, peak until after %.1f MiB, "
            "after %.1f MiB; fds before %d, after %d"
            % (before / MIB, peak_during / MIB, peak_all / MIB, after / MIB, fds_before, fds_after))
        self.assertLessEqual(peak_all, before + RSS_TOLERANCE,
                             "resident memory grew by %.1f MiB during the flood"
                             % ((peak_all - before) / MIB))
        self.assertLessEqual(after, before + RSS_TOLERANCE)
        self.assert_clean_finish(connections=2)


class EndlessLineTestTls(EndlessLineTest):
    tls = True


if __name__ == "__main__":
    unittest.main()
