"""A pool that cannot be reached: one error line per attempt on standard error, and
waits of 1, 2, 4, 8, 16 and then 30 seconds between attempts.

Three miners run side by side (none of them ever gets a job, so they hash nothing):
one whose connections are refused, one whose pool has no port and one whose port is
out of range.
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import (CONNECTION_REFUSED, INVALID_PORT, INVALID_SOCKET_ADDRESS, RETRY,  # noqa: E402
                         UNREACHABLE, pool_banner)


class ReconnectWaits(unittest.TestCase):

    def test_unreachable_pools(self):
        closed_port = socket.socket()
        self.addCleanup(closed_port.close)
        closed_port.bind(("127.0.0.1", 0))   # bound but not listening: connections are refused
        refused = "127.0.0.1:%d" % closed_port.getsockname()[1]
        cases = {   # pool -> error text
            refused: CONNECTION_REFUSED,
            "localhost": INVALID_SOCKET_ADDRESS,
            "127.0.0.1:65536": INVALID_PORT,
        }
        miners = {pool: h.start_miner(self, h.pool_args(pool, 1, "e2e")) for pool in cases}
        waits = [1, 2, 4, 8, 16, 30]

        def expected(pool, seconds):
            return RETRY.format(UNREACHABLE.format(pool, cases[pool]), seconds)

        # Each miner's waits are timed from its banner, which follows the start-up check.
        # Standard output is read whole once the miner is stopped: the banner and nothing else.
        for pool in ("localhost", "127.0.0.1:65536"):
            with self.subTest(pool=pool):
                miner = miners[pool]
                miner.out.wait_line("", timeout=h.T_START)
                errors = miner.err.wait_lines(h.ANY_LINE, 2, timeout=h.T_START)
                self.assertEqual([e.text for e in errors], [expected(pool, 1), expected(pool, 2)])
                h.assert_gap(self, errors[0], errors[1], 1, pool)
                miner.stop()
                self.assertEqual(miner.out.raw(), pool_banner(pool, "e2e", 1))

        miner = miners[refused]
        miner.out.wait_line("", timeout=h.T_START)
        errors = miner.err.wait_lines(h.ANY_LINE, len(waits), timeout=sum(waits) + h.T_START)
        self.assertEqual([e.text for e in errors], [expected(refused, s) for s in waits])
        for seconds, (earlier, later) in zip(waits, zip(errors, errors[1:])):
            h.assert_gap(self, earlier, later, seconds, "refused, wait of %ds" % seconds)
        miner.stop()
        self.assertEqual(miner.out.raw(), pool_banner(refused, "e2e", 1))


if __name__ == "__main__":
    unittest.main()
