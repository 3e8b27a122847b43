"""Hostile pool: a pool that stops reading and never closes.

The pool sends a login result and a job whose target accepts every hash and
whose job_id is 1 MB long, and never reads: the miner's share lines fill the
socket buffers (the pool's receive buffer is kept small). A line that cannot
go out whole within 20 s ends the connection: the worker reports the failed
share, the connection ends as a failed one ("[!!] invio alla pool fallito: ...
— riprovo fra 1s") and the miner reconnects about 21 s after it began to hash,
instead of staying stuck on a pool that reads nothing. What the pool reads
afterwards from the old connection is whole messages, then at most the part of
the failed line that went out, then the end of the stream: never a line glued
to part of another. Then a well-behaved connection mines again on the kept
context.

The same scenario runs again over TLS (StalledReaderTestTls: the pool behind the TLS front of
tools/testpool).
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import HostileCase, job_line, log  # noqa: E402
from miner_texts import RETRY, SEED_READY_RE, SEND_FAILED, SHARE_SEND_FAILED, WOULD_BLOCK  # noqa: E402

EASY_TARGET = b"\xff" * 32
LONG_ID = 1000000   # 1 MB: a few lines fill the socket buffers
CONNECTION_FAILED = RETRY.format(SEND_FAILED.format(WOULD_BLOCK), 1)
SHARE_FAILED = SHARE_SEND_FAILED.format(WOULD_BLOCK)


def drain(sock, timeout=30.0):
    """Everything the socket still delivers, up to the end of the stream."""
    sock.settimeout(timeout)
    data = bytearray()
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return bytes(data)
        data += chunk


class StalledReaderTest(HostileCase):
    rcvbuf = 4096   # the pool's receive buffer: small, so the miner's sends block soon

    def test_pool_stops_reading(self):
        miner = self.miner
        sock, _ = self.listener.accept_raw()
        job, line = job_line(None, "L" * LONG_ID, target=EASY_TARGET, height=4242)
        sock.sendall(b'{"type":"login_result","extranonce":"abcd"}\n' + line + b"\n")
        t_ready = miner.out.wait_line(SEED_READY_RE, 120).time

        t_failed = miner.err.wait_line(CONNECTION_FAILED, 120).time
        conn = self.listener.accept(60)
        log("connection failed %.1fs and the miner reconnected %.1fs after the context was ready"
            % (t_failed - t_ready, conn.accepted_at - t_ready))
        self.assertLess(conn.accepted_at - t_ready, 30.0, "the miner stayed on a pool that reads nothing")
        self.assertGreaterEqual(t_failed - t_ready, 19.0, "a line was given up before its 20 s")
        self.assertEqual(miner.err.count(CONNECTION_FAILED), 1)
        self.assertEqual([t for t in miner.err.texts() if t != CONNECTION_FAILED],
                         [SHARE_FAILED] * miner.err.count(SHARE_FAILED))

        # The old connection, read at last: whole messages, then at most part of one.
        data = drain(sock)
        sock.close()
        *whole, tail = data.split(b"\n")
        log("old connection: %d whole lines, then %d bytes without a line feed" % (len(whole), len(tail)))
        self.assertGreater(len(whole), 0)
        for text in whole:
            message = json.loads(text)   # a line glued to part of another is not JSON
            self.assertIn(message.get("method"), ("login", "submit", "stat"), text[:200])
            if message["method"] == "submit":
                self.assertEqual(message["params"]["job_id"], job.job_id)

        # Well-behaved again, same seed as before: no build.
        self.mine_well(conn, shares=2)
        self.assert_clean_finish(builds=1)


class StalledReaderTestTls(StalledReaderTest):
    tls = True


if __name__ == "__main__":
    unittest.main()
