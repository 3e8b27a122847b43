"""How a pool connection ends, what the miner prints then, and how long it waits
before it connects again.

Every end of a connection costs up to 10 s, because the miner joins its reporter,
which looks at the stop flag only after each 10-second wait; so each test chains
several ends on one miner.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import without_status  # noqa: E402
from miner_texts import (CLOSED, CONNECTION_REFUSED, CONNECTION_RESET, LINE_TOO_LONG, NOT_UTF8_STREAM,  # noqa: E402
                         POOL_SAYS, READ_FAILED, RETRY, UNREACHABLE, pool_banner)


class ConnectionEnd(unittest.TestCase):

    def test_orderly_close_with_text_after_last_line_feed_then_refused(self):
        pool = h.start_pool(self)
        address = h.address_of(pool)
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        conn.send_line('{"type":"error","message":"prima"}')
        miner.out.wait_line(POOL_SAYS.format("prima"), timeout=h.T_START)

        # A last message without its line feed, then FIN. Nothing listens any more after
        # that, so every following attempt is refused.
        conn.send_raw(b'{"type":"error","message":"bye"}')
        h.half_close(conn)
        fin_time = time.monotonic()
        pool.stop()
        closed = miner.out.wait_line(CLOSED, timeout=h.T_END)
        self.assertLess(closed.time - fin_time, h.T_END)
        banner = pool_banner(address, "e2e", 1)
        self.assertEqual(miner.out.raw(until=closed)[:len(banner)], banner)
        self.assertEqual(without_status(miner.out.texts(banner.count("\n"), until=closed)),
                         [POOL_SAYS.format("prima"), POOL_SAYS.format("bye"), CLOSED])

        # After a normal end the wait is 1 s and the delay then stands at 2.
        refused = UNREACHABLE.format(address, CONNECTION_REFUSED)
        errors = miner.err.wait_lines(h.ANY_LINE, 3, timeout=h.T_START + 15)
        self.assertEqual([e.text for e in errors], [RETRY.format(refused, s) for s in (2, 4, 8)])
        h.assert_gap(self, closed, errors[0], 1, "close line to first refused attempt")
        h.assert_gap(self, errors[0], errors[1], 2, "first to second refused attempt")
        h.assert_gap(self, errors[1], errors[2], 4, "second to third refused attempt")
        self.assertEqual(miner.out.mark(), closed.index + 1)

    def test_read_failures_end_the_connection(self):
        events = h.PoolEvents()
        pool = h.start_pool(self, log=events)
        address = h.address_of(pool)
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"))
        login = h.login_bytes("", "e2e")

        # 1. A line that is not UTF-8 ends the connection; the lines after it are never read.
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b'{"type":"error","message":"ok-1"}\n{"type":"error","message":"\xff"}\n'
                      b'{"type":"error","message":"never"}\n')
        first = miner.err.wait_line(RETRY.format(READ_FAILED.format(NOT_UTF8_STREAM), 1), timeout=h.T_END)
        self.assertTrue(conn.wait_closed(h.T_QUICK))

        # 2. A line that grows beyond 1048576 bytes without its line feed.
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, first, events.connects()[1], 1, "after the UTF-8 failure")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b"x" * ((1 << 20) + 1))
        second = miner.err.wait_line(RETRY.format(READ_FAILED.format(LINE_TOO_LONG), 2), timeout=h.T_END)

        # 3. Text without a line feed, then a reset: the text is dropped, not handled.
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, second, events.connects()[2], 2, "after the line bound")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b'{"type":"error","message":"dropped"}')
        time.sleep(0.2)   # let the text arrive before the reset
        conn.reset()
        third = miner.err.wait_line(RETRY.format(READ_FAILED.format(CONNECTION_RESET), 4), timeout=h.T_END)
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, third, events.connects()[3], 4, "after the reset")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)

        said, refused = h.fence(miner, conn)
        self.assertEqual(miner.err.texts(until=refused), [first.text, second.text, third.text, refused.text])
        banner_lines = pool_banner(address, "e2e", 1).count("\n")
        self.assertEqual(without_status(miner.out.texts(banner_lines, until=said)),
                         [POOL_SAYS.format("ok-1"), said.text])


if __name__ == "__main__":
    unittest.main()
