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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import miner_harness as h  # noqa: E402


def without_status(lines):
    return [t for t in lines if not h.STATUS_RE.fullmatch(t)]


class ConnectionEnd(unittest.TestCase):

    def test_orderly_close_with_text_after_last_line_feed_then_refused(self):
        pool = h.start_pool(self)
        address = h.address_of(pool)
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        conn.send_line('{"type":"error","message":"prima"}')
        miner.wait_line("out", "[pool] prima", timeout=h.T_START)

        # A last message without its line feed, then FIN. Nothing listens any more after
        # that, so every following attempt is refused.
        conn.send_raw(b'{"type":"error","message":"bye"}')
        h.half_close(conn)
        fin_time = time.monotonic()
        pool.stop()
        closed = miner.wait_line("out", h.CLOSED_LINE, timeout=h.T_END)
        self.assertLess(closed.time - fin_time, h.T_END)
        banner = h.expected_banner(address, "e2e", 1)
        self.assertEqual(miner.raw("out")[:len(banner)], banner)
        self.assertEqual(without_status(miner.lines("out", banner.count(b"\n"))),
                         [b"[pool] prima", b"[pool] bye", h.CLOSED_LINE])

        # After a normal end the wait is 1 s and the delay then stands at 2.
        refused = "[!!] pool irraggiungibile (%s): Connection refused (os error 111) — riprovo fra %ds"
        errors = miner.wait_lines("err", lambda t: True, count=3, timeout=h.T_START + 15)
        self.assertEqual([e.text for e in errors], [(refused % (address, s)).encode() for s in (2, 4, 8)])
        h.assert_gap(self, closed.time, errors[0].time, 1, "close line to first refused attempt")
        h.assert_gap(self, errors[0].time, errors[1].time, 2, "first to second refused attempt")
        h.assert_gap(self, errors[1].time, errors[2].time, 4, "second to third refused attempt")
        self.assertEqual(miner.count("out"), closed.index + 1)

    def test_read_failures_end_the_connection(self):
        events = h.PoolEvents()
        pool = h.start_pool(self, log=events)
        address = h.address_of(pool)
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"))
        login = h.login_bytes("", "e2e")
        prefix = "[!!] lettura dalla pool: "

        # 1. A line that is not UTF-8 ends the connection; the lines after it are never read.
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b'{"type":"error","message":"ok-1"}\n{"type":"error","message":"\xff"}\n'
                      b'{"type":"error","message":"never"}\n')
        first = miner.wait_line("err", prefix + "stream did not contain valid UTF-8 — riprovo fra 1s",
                                timeout=h.T_END)
        self.assertTrue(conn.wait_closed(h.T_QUICK))

        # 2. A line that grows beyond 1048576 bytes without its line feed.
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, first.time, events.connect_times()[1], 1, "after the UTF-8 failure")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b"x" * ((1 << 20) + 1))
        second = miner.wait_line("err", prefix + "riga della pool oltre 1048576 byte — riprovo fra 2s",
                                 timeout=h.T_END)

        # 3. Text without a line feed, then a reset: the text is dropped, not handled.
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, second.time, events.connect_times()[2], 2, "after the line bound")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.send_raw(b'{"type":"error","message":"dropped"}')
        time.sleep(0.2)   # let the text arrive before the reset
        conn.reset()
        third = miner.wait_line("err", prefix + "Connection reset by peer (os error 104) — riprovo fra 4s",
                                timeout=h.T_END)
        conn = pool.accept(timeout=h.T_START)
        h.assert_gap(self, third.time, events.connect_times()[3], 4, "after the reset")
        self.assertEqual(conn.read_line(timeout=h.T_START), login)

        self.assertEqual(miner.lines("err"), [first.text, second.text, third.text])
        banner_lines = h.expected_banner(address, "e2e", 1).count(b"\n")
        self.assertEqual(without_status(miner.lines("out", banner_lines)), [b"[pool] ok-1"])


if __name__ == "__main__":
    unittest.main()
