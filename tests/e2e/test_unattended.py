"""Weeks unattended: a connection ends as soon as the pool ends it, the same job
after a reconnect repeats no share, a silent pool is left, and a connect attempt
to an address that does not answer is bounded. (Backup pools: test_failover.py.)"""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import (BANNER_TITLE, CLOSED, CONNECTION_TIMED_OUT, POOL_SILENT, RETRY, STATUS_RE, UNREACHABLE)  # noqa: E402

EASY_TARGET = bytes([0x3F]) + b"\xff" * 31     # about one hash in four


def unanswering_address(testcase):
    """An address whose connection requests go unanswered, as with a host that vanished:
    a listener whose accept queue is full drops them."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    testcase.addCleanup(listener.close)
    address = listener.getsockname()
    for _ in range(8):
        filler = socket.socket()
        testcase.addCleanup(filler.close)
        filler.settimeout(1.0)
        try:
            filler.connect(address)
        except OSError:
            break
    else:
        raise AssertionError("the accept queue never filled")
    return "127.0.0.1:%d" % address[1]


class ConnectionEnds(unittest.TestCase):

    def test_close_is_seen_at_once(self):
        """The status thread's 10-second wait no longer holds the end of a connection:
        closed right after a status line, the close line follows within a moment and
        the next attempt comes after just the back-off wait."""
        events = h.PoolEvents()
        pool = h.start_pool(self, log=events)
        miner = h.start_miner(self, h.pool_args(h.address_of(pool), 1, "e2e"))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        miner.out.wait_line(STATUS_RE, timeout=h.T_START)   # the status thread has just begun a wait
        closed_at = h.Moment(time.monotonic(), "the pool's close")
        h.half_close(conn)
        closed = miner.out.wait_line(CLOSED, timeout=h.T_END)
        h.log("close line %.2fs after the pool's close" % (closed.time - closed_at.time))
        self.assertLess(closed.time - closed_at.time, 3.0, "the end of the connection waited for something")
        pool.accept(timeout=h.T_START)
        h.assert_gap(self, closed, events.connects()[1], 1, "close line to the next connection")


class SameJobAgain(unittest.TestCase):

    def test_a_job_sent_again_after_a_reconnect_repeats_no_share(self):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self, target=EASY_TARGET)
        miner = h.start_miner(self, h.pool_args(h.address_of(pool), 2, "e2e"))
        first = pool.accept(timeout=h.T_START)
        first.serve_shares()
        job = first.send_job(seed=h.SEED_A, job_id="again", target=EASY_TARGET)
        before = h.wait_job_shares(self, first, job, 12)
        first.close()
        miner.out.wait_line(CLOSED, timeout=h.T_END)
        before = h.valid_shares(first, job.job_id)

        second = pool.accept(timeout=h.T_START)
        second.serve_shares()
        second.send_job(seed=job.seed, job_id=job.job_id, header=job.header, target=job.target)
        after = h.wait_job_shares(self, second, job, 12)
        repeated = {s.nonce for s in before} & {s.nonce for s in after}
        h.log("%d shares before the reconnect, %d after, %d repeated" % (len(before), len(after), len(repeated)))
        self.assertEqual(repeated, set(), "shares sent again after the reconnect")
        # Each worker went on from where it stopped: in its slice, past every nonce it had sent.
        for slice_start in (0, 0x80000000):
            mine = [int(s.nonce, 16) for s in before if (int(s.nonce, 16) >= 0x80000000) == bool(slice_start)]
            later = [int(s.nonce, 16) for s in after if (int(s.nonce, 16) >= 0x80000000) == bool(slice_start)]
            if mine and later:
                self.assertGreater(min(later), max(mine))


class Timeouts(unittest.TestCase):

    def test_a_silent_pool_is_left(self):
        listener = h.Listener(self)
        address = "127.0.0.1:%d" % listener.port
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e", "--idle-timeout", "2"))
        silent = RETRY.format(POOL_SILENT.format(2), 1)

        conn = listener.accept()
        self.assertIsNotNone(conn.read_line(timeout=h.T_START))   # the login
        left = miner.err.wait_line(silent, timeout=h.T_END)
        h.assert_gap(self, conn.accepted_at, left, 2, "connection to the idle line")
        self.assertTrue(conn.wait_closed(h.T_QUICK))

        # A pool that keeps talking is not left, even with nothing to mine: it talks for
        # twice the idle time-out, a line every half of one.
        conn = listener.accept()
        talk_until = time.monotonic() + 4
        n = 0
        while time.monotonic() < talk_until:
            n += 1
            conn.send_line('{"type":"error","message":"tick %d"}' % n)
            time.sleep(0.5)
        self.assertFalse(conn.eof, "the miner left a pool that was talking")
        later = miner.err.wait_line(RETRY.format(POOL_SILENT.format(2), 2), timeout=h.T_END)
        self.assertGreater(later.time, talk_until)
        self.assertEqual(miner.err.texts(until=later), [silent, later.text])

    def test_a_connect_attempt_that_gets_no_answer_ends_at_its_time_out(self):
        address = unanswering_address(self)
        timed_out = UNREACHABLE.format(address, CONNECTION_TIMED_OUT)
        # 10 s unless told, where the system's own attempt lasts about two minutes.
        cases = ((h.start_miner(self, h.pool_args(address, 1, "e2e", "--connect-timeout", "2")), 2),
                 (h.start_miner(self, h.pool_args(address, 1, "e2e")), 10))
        for miner, seconds in cases:
            # Timed from the banner, which comes after the start-up check and just before
            # the attempt: on a busy host the check alone can take seconds.
            banner = miner.out.wait_line(BANNER_TITLE, timeout=h.T_START)
            first = miner.err.wait_line(h.starting_with("[!!] "), timeout=60)
            self.assertEqual(first.text, RETRY.format(timed_out, 1))
            h.assert_gap(self, banner, first, seconds, "banner to the timed-out attempt")


if __name__ == "__main__":
    unittest.main()
