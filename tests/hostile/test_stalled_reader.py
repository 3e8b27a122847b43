"""Hostile pool: a pool that never reads its socket.

The pool sends a login result and a job whose target accepts every hash and
whose job_id is 1 MB long, and never reads: the miner's share lines fill the
socket buffers (the pool's receive buffer is kept small). Share sends must then
fail after the 20-second send time-out with "[!!] invio share fallito:
Resource temporarily unavailable (os error 11)" (the time-out is per send call:
while the kernel still takes a few more bytes, one 1 MB line takes several
calls, so the first failure comes about 60 s after the buffers fill), again and
again (the worker
goes on hashing and trying), the miner must stay alive, and the connection
must end with the close line once the pool closes its side (FIN), within a
bounded time even though the miner's writers are stuck. Then a well-behaved
connection mines again on the kept context.
"""

import re
import socket
import time
import unittest

from hostile_support import (HostileCase, EAGAIN_TEXT, SEND_FAILED_PREFIX,
                             SEED_READY_RE, job_line, log)

STATUS_RE = re.compile(r"^\[ *(\d+)s\] +[0-9.]+ H/s · share (\d+)/(\d+) · altezza (-?\d+)$")
EASY_TARGET = b"\xff" * 32
LONG_ID = 1000000   # 1 MB (the 60 KB of a cautious pool would take minutes to fill 4 MiB)
SEND_TIMEOUT = 20.0


def tcp_queues(port):
    """(send queue of the miner's socket, receive queue of the pool's socket) in bytes,
    from /proc/net/tcp; only for the log."""
    send_q = recv_q = None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            remote_port = int(fields[2].split(":")[1], 16)
            tx, rx = (int(v, 16) for v in fields[4].split(":"))
            if remote_port == port and fields[3] == "01":
                send_q = tx
            elif local_port == port and fields[3] == "01":
                recv_q = rx
    return send_q, recv_q


class StalledReaderTest(HostileCase):
    rcvbuf = 4096   # the pool's receive buffer: small, so the miner's sends block soon

    def test_pool_stops_reading(self):
        miner = self.miner
        sock, t_accept = self.listener.accept_raw()
        log("pool receive buffer: %d bytes" % sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))

        job, line = job_line(None, "L" * LONG_ID, target=EASY_TARGET, height=4242)
        sock.sendall(b'{"type":"login_result","extranonce":"abcd"}\n' + line + b"\n")
        _, t_ready, _ = miner.out.wait_for(SEED_READY_RE, 120)

        failed = SEND_FAILED_PREFIX + EAGAIN_TEXT
        _, t_fail1, _ = miner.err.wait_for(failed, 180)
        log("first failed send %.1fs after the context was ready" % (t_fail1 - t_ready))
        log("queued on the miner's socket / the pool's socket: %r"
            % (tcp_queues(self.listener.port),))
        self.assertAlive()

        # Every hash is a share, and a worker looks at the stop flag only after a
        # hash and its send: so once the worker is past the failure (2 s are many
        # hashes) it is in its next send, which must fail the same way even after
        # the pool closes its side (FIN, without ever reading).
        time.sleep(2.0)
        out_mark = miner.out.mark()
        t_fin = time.monotonic()
        sock.shutdown(socket.SHUT_WR)
        t_end = self.wait_close_line(start=out_mark, timeout=120)
        log("close line %.1fs after the FIN" % (t_end - t_fin))
        fail_times = [miner.err.lines[i][0] for i in miner.err.find(failed)]
        log("failed sends: %d, at +%s s from the first"
            % (len(fail_times), ", ".join("%.1f" % (t - fail_times[0]) for t in fail_times)))
        self.assertGreaterEqual(len(fail_times), 2, "the worker stopped trying after one failure")
        # Each failure came after a full send time-out, not at once.
        for a, b in zip(fail_times, fail_times[1:]):
            self.assertGreaterEqual(b - a, SEND_TIMEOUT - 1.0)
        # Shares are counted as sent whether or not their send succeeds.
        sent = [int(m.group(3)) for m in map(STATUS_RE.match, miner.out.texts()) if m]
        log("shares sent, per status line: %r" % sent)
        self.assertEqual(sent, sorted(sent))
        others = [t for t in miner.err.texts() if t != failed]
        self.assertEqual(others, [])
        sock.close()
        self.assertAlive()

        # Well-behaved again, same seed as before: no build.
        conn = self.accept_after(t_end, 1)
        self.mine_well(conn, shares=2)
        self.assertEqual(miner.out.count(SEED_READY_RE), 1)
        self.assertEqual(len(self.listener.accepted), 2)
        self.assertNoRejectedSubmits()
        self.assertCleanStderr()
        self.assertAlive()


if __name__ == "__main__":
    unittest.main()
