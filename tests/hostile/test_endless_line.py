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
import time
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
        self.mine_well(conn, shares=2, expect_seed_lines=1)
        time.sleep(3)   # steady state: context built, worker hashing, shares flowing
        miner.reset_peak_rss()
        before = miner.peak_rss()
        fds_before = miner.fd_count()

        err_mark = miner.err.mark()
        flooder = Flooder(conn.sock, FLOOD_BYTES)
        flooder.start()
        t_err = self.wait_retry_line(READ_FAILED.format(LINE_TOO_LONG), 1, start=err_mark)
        peak_during = miner.peak_rss()
        self.assertAlive()

        conn2 = self.accept_after(t_err, 1)
        flooder.done.wait(60)
        log("flooder: %d bytes sent before it stopped (%s)" % (flooder.sent, flooder.error))
        self.assertLess(flooder.sent, FLOOD_BYTES, "the miner should stop reading at 1 MiB")
        self.assertGreater(flooder.sent, 1048576, "the line bound was hit before 1 MiB arrived?")

        self.mine_well(conn2, shares=2, expect_seed_lines=0)   # same seed: context kept
        time.sleep(3)
        after = miner.rss()
        peak_all = miner.peak_rss()
        log("RSS before %.1f MiB, peak during flood %.1f MiB, peak until after %.1f MiB, "
            "after %.1f MiB; fds before %d, after %d"
            % (before / MIB, peak_during / MIB, peak_all / MIB, after / MIB, fds_before,
               miner.fd_count()))
        self.assertLessEqual(peak_all, before + RSS_TOLERANCE,
                             "resident memory grew by %.1f MiB during the flood"
                             % ((peak_all - before) / MIB))
        self.assertLessEqual(after, before + RSS_TOLERANCE)
        self.assertEqual(miner.fd_count(), fds_before)
        self.assert_clean_finish(connections=2)


class EndlessLineTestTls(EndlessLineTest):
    tls = True


if __name__ == "__main__":
    unittest.main()
