"""The name lookup is part of a connect attempt: with a DNS server that never
answers, each attempt ends at --connect-timeout, not at the resolver's own
time-outs.

The miner runs in a mount namespace of its own, where /etc/resolv.conf names a
loopback address on which this test takes DNS queries (UDP and TCP, port 53)
and answers none. Needs root for the namespace and the port; skips otherwise."""

import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import ERROR_TAG, LOOKUP_FAILED, LOOKUP_TIMED_OUT, RETRY, UNREACHABLE  # noqa: E402

# Bind-mounts the file named by $0 on /etc/resolv.conf, then becomes the command that follows.
RESOLV_WRAPPER = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" /etc/resolv.conf && exec "$@"']


class SilentDns:
    """Port 53 of a loopback address: takes queries over UDP and TCP and never answers."""

    def __init__(self, test):
        self.queries = 0
        self._lock = threading.Lock()
        self._sockets = []
        for _ in range(20):   # another test may hold one address: pick again
            self.host = "127.%d.%d.%d" % (random.randrange(1, 255), random.randrange(1, 255), random.randrange(2, 255))
            try:
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self._sockets.append(udp)
                udp.bind((self.host, 53))
                tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self._sockets.append(tcp)
                tcp.bind((self.host, 53))
                tcp.listen(16)
                break
            except PermissionError as error:
                self.close()
                test.skipTest("cannot take port 53: %s" % error)
            except OSError:
                self.close()
        else:
            test.skipTest("no free loopback address for port 53")
        test.addCleanup(self.close)
        threading.Thread(target=self._take_udp, args=(udp,), daemon=True).start()
        threading.Thread(target=self._take_tcp, args=(tcp,), daemon=True).start()

    def _count(self):
        with self._lock:
            self.queries += 1

    def _take_udp(self, udp):
        while True:
            try:
                udp.recvfrom(4096)
            except OSError:
                return
            self._count()

    def _take_tcp(self, tcp):
        while True:
            try:
                conn, _ = tcp.accept()
            except OSError:
                return
            self._sockets.append(conn)   # held open, never answered
            self._count()

    def close(self):
        for sock in self._sockets:
            sock.close()
        self._sockets = []


class LookupWithinConnectTimeout(unittest.TestCase):
    POOL = "some.name.invalid:3333"
    ATTEMPTS = 3

    def setUp(self):
        self.dns = SilentDns(self)
        with tempfile.NamedTemporaryFile("w", prefix="quenmar-resolv.", suffix=".conf", delete=False) as f:
            # Left to itself the resolver would take 2 x 5 s per attempt.
            f.write("nameserver %s\noptions timeout:5 attempts:2\n" % self.dns.host)
            self.resolv = f.name
        self.addCleanup(os.unlink, self.resolv)
        probe = subprocess.run(RESOLV_WRAPPER + [self.resolv, "cat", "/etc/resolv.conf"],
                               capture_output=True, text=True, timeout=30)
        if probe.returncode != 0 or self.dns.host not in probe.stdout:
            self.skipTest("no private mount namespace with our resolv.conf (root and unshare needed): %s"
                          % probe.stderr.strip())

    def test_each_attempt_ends_at_the_connect_timeout(self):
        miner = h.start_miner(self, ["--pool", self.POOL, "--threads", "1", "--light", "--connect-timeout", "1"],
                              wrapper=RESOLV_WRAPPER + [self.resolv])
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        # 60 s: time enough for the resolver's own 10 s a lookup, so that old behaviour fails on the gaps below.
        lines = miner.err.wait_lines(h.starting_with(ERROR_TAG + " "), self.ATTEMPTS, timeout=60)
        failure = UNREACHABLE.format(self.POOL, LOOKUP_FAILED.format(LOOKUP_TIMED_OUT))
        delays = [1, 2, 4]
        for line, delay in zip(lines, delays):
            self.assertEqual(line.text, RETRY.format(failure, delay))
        # Each attempt starts after the wait its predecessor's line announced and lasts about the time-out.
        starts = [banner_end.time] + [line.time + delay for line, delay in zip(lines, delays)]
        for i, line in enumerate(lines):
            took = line.time - starts[i]
            h.log("attempt %d: %.2fs" % (i + 1, took))
            self.assertTrue(0.7 <= took <= 4.0, "attempt %d took %.2fs, expected about 1s\n%s"
                            % (i + 1, took, miner.describe()))
        self.assertGreater(self.dns.queries, 0, "the miner never asked our DNS server")
        self.assertTrue(miner.alive(), miner.describe())


if __name__ == "__main__":
    unittest.main()
