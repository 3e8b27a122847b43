"""Hostile pool: a pool that stops reading and never closes.

The pool sends a login result and a job whose target accepts every hash and
whose job_id is 1 MB long, and never reads: the miner's share lines fill the
socket buffers (the pool's receive buffer is kept small). A line that cannot
go out whole within 20 s ends the connection: the worker reports the failed
share, the connection ends as a failed one ("[!!] invio alla pool fallito: ...
— riprovo fra 1s") about 20 s after the miner's send queue stopped moving (a
line blocked) and no sooner than 20 s after the context was ready, and the
miner reconnects instead of staying stuck on a pool that reads nothing. How
long the queue takes to fill depends on the hash rate and on the buffers on the
way (the TLS front's grow to megabytes), so the 20 s are counted from the
moment it was full, seen from outside in /proc. What the pool reads afterwards
from the old connection is whole messages, then at most the part of the failed
line that went out, then the end of the stream: never a line glued to part of
another. Then a well-behaved connection mines again on the kept context.

The same scenario runs again over TLS (StalledReaderTestTls: the pool behind the TLS front of
tools/testpool).
"""

import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import HostileCase, Moment, assert_gap, fence, job_line, log  # noqa: E402
from miner_texts import RETRY, SEED_READY_RE, SEND_FAILED, SHARE_SEND_FAILED, WOULD_BLOCK  # noqa: E402

EASY_TARGET = b"\xff" * 32
LONG_ID = 1000000   # 1 MB: a few lines fill the socket buffers
CONNECTION_FAILED = RETRY.format(SEND_FAILED.format(WOULD_BLOCK), 1)
SHARE_FAILED = SHARE_SEND_FAILED.format(WOULD_BLOCK)


class SendQueue(threading.Thread):
    """Samples every 0.1 s the bytes that the miner's established TCP connections
    hold unacknowledged (tx_queue in /proc/<pid>/net/tcp and tcp6): they stay put
    while the pool's side is full and a line waits to go out."""

    def __init__(self, test, pid):
        super().__init__(daemon=True, name="send queue")
        self.pid = pid
        self.samples = []   # (monotonic time, bytes)
        self._ending = threading.Event()
        self.start()
        test.addCleanup(self.stop)

    def read(self):
        inodes = set()
        base = "/proc/%d/fd" % self.pid
        for name in os.listdir(base):
            try:
                link = os.readlink(os.path.join(base, name))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
        queued = 0
        for table in ("tcp", "tcp6"):
            with open("/proc/%d/net/%s" % (self.pid, table)) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "01" and fields[9] in inodes:   # ESTABLISHED, the miner's
                        queued += int(fields[4].split(":")[0], 16)
        return queued

    def run(self):
        while not self._ending.is_set():
            try:
                self.samples.append((time.monotonic(), self.read()))
            except OSError:
                return   # the miner is gone
            self._ending.wait(0.1)

    def stop(self):
        self._ending.set()
        self.join(5)

    def still_since(self, until):
        """The Moment from which the queue, not empty, held still for longest before the
        Line until (an empty queue holds still while nothing is sent)."""
        samples = [(t, v) for t, v in self.samples if t <= until.time and v > 0]
        longest, since = -1.0, None
        for i, (t, value) in enumerate(samples):
            if i == 0 or value != samples[i - 1][1]:
                run_start = t
            if t - run_start > longest:
                longest, since = t - run_start, run_start
        if since is None:
            raise AssertionError("no sample of the miner's send queue before %r" % (until,))
        return Moment(since, "send queue still for %.1fs" % longest)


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
        queue = SendQueue(self, miner.pid)
        job, line = job_line(None, "L" * LONG_ID, target=EASY_TARGET, height=4242)
        sock.sendall(b'{"type":"login_result","extranonce":"abcd"}\n' + line + b"\n")
        ready = miner.out.wait_line(SEED_READY_RE, 120)

        failed = miner.err.wait_line(CONNECTION_FAILED, 120)
        queue.stop()
        still = queue.still_since(failed)
        conn = self.accept_after(failed, 1)
        log("connection failed %.1fs after the context was ready, %.1fs after the send queue stopped "
            "moving; the miner reconnected %.1fs after the context was ready"
            % (failed.time - ready.time, failed.time - still.time, conn.accepted_at.time - ready.time))
        assert_gap(self, still, failed, 20, "from a full send queue to the connection's failure")
        self.assertGreaterEqual(failed.time - ready.time, 19.0, "a line was given up before its 20 s")
        _, refused = fence(miner, conn)   # everything of the old connection came before
        self.assertEqual(miner.err.count(CONNECTION_FAILED, until=refused), 1)
        self.assertEqual([t for t in miner.err.texts(until=refused)[:-1] if t != CONNECTION_FAILED],
                         [SHARE_FAILED] * miner.err.count(SHARE_FAILED, until=refused))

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
