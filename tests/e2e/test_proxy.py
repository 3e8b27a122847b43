"""Pools through a SOCKS5 proxy: Debian's microsocks on a loopback port; and the
ends of the connect path.

- Mining through it with a host name that the proxy resolves (localhost:PORT):
  shares checked valid by the test pool, the banner with its proxy line.
- TLS through it, with RFC 1929 username and password: the login arrives.
- Failures, one table, each with its exact retry line: a proxy that cannot be
  reached, a proxy that cannot reach the pool, a wrong password (with the
  proxy's status).
- One deadline for the whole attempt: a proxy that answers late leaves the TLS
  handshake only what remains of --connect-timeout, not a time-out of its own.
- A login the pool resets while the miner sends it: the line names the pool and
  the login.
"""

import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
import tls_support  # noqa: E402
from miner_texts import (BANNER_TITLE, CONNECTION_REFUSED, CONNECTION_RESET,  # noqa: E402
                         CONNECTION_TIMED_OUT, LOGIN_SEND_FAILED, PROXY_FAILED, RETRY, SOCKS_AUTH_REFUSED,
                         SOCKS_REFUSED, TLS_FAILED, UNREACHABLE, pool_banner)

WORKER = "socks-rig"
MICROSOCKS_REFUSAL = 0x02   # microsocks's status for a wrong user name or password


class ThroughProxy(unittest.TestCase):

    def test_mining_with_a_name_the_proxy_resolves(self):
        h.warm_verifier(h.KEY_A)
        proxy = "127.0.0.1:%d" % tls_support.start_microsocks(self)
        pool = h.start_pool(self, target=h.TARGET)
        address = "localhost:%d" % pool.port
        miner = h.start_miner(self, h.pool_args(address, 1, WORKER, "--proxy", proxy))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes("", WORKER))
        conn.serve_shares()
        conn.send_login_result()
        job = conn.send_job(seed=h.SEED_A)
        h.wait_job_shares(self, conn, job, 2)
        miner.stop()   # then its streams are read whole
        self.assertTrue(miner.out.raw().startswith(pool_banner(address, WORKER, 1, proxy=proxy)), miner.out.raw())
        self.assertEqual(miner.err.texts(), [])

    def test_tls_through_a_proxy_with_a_password(self):
        certs = tls_support.certificates()
        proxy = "127.0.0.1:%d" % tls_support.start_microsocks(self, "minatore", "s3greto")
        backend = h.start_pool(self)
        front = tls_support.start_front(self, backend.port)
        address = "tls://localhost:%d" % front.port
        miner = h.start_miner(self, h.pool_args(address, 1, WORKER, "--tls-ca", certs.path("ca"),
                                                "--proxy", "socks5://minatore:s3greto@" + proxy))
        conn = backend.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes("", WORKER))
        miner.stop()   # then its streams are read whole
        self.assertTrue(miner.out.raw().startswith(pool_banner(address, WORKER, 1, proxy=proxy)), miner.out.raw())
        self.assertNotIn("s3greto", miner.out.raw() + miner.err.raw())
        self.assertEqual(miner.err.texts(), [])


class ProxyFailures(unittest.TestCase):

    def test_failures(self):
        open_proxy = "127.0.0.1:%d" % tls_support.start_microsocks(self)
        locked_proxy = "127.0.0.1:%d" % tls_support.start_microsocks(self, "minatore", "s3greto")
        closed = "127.0.0.1:%d" % h.free_port()
        pool = h.start_pool(self)
        address = h.address_of(pool)
        cases = [
            ("unreachable proxy", address, closed, PROXY_FAILED.format(closed, CONNECTION_REFUSED)),
            ("pool refused", closed, open_proxy, PROXY_FAILED.format(open_proxy, SOCKS_REFUSED)),
            ("wrong password", address, "socks5://minatore:sbagliata@" + locked_proxy,
             PROXY_FAILED.format(locked_proxy, SOCKS_AUTH_REFUSED.format(MICROSOCKS_REFUSAL))),
        ]
        miners = [(name, h.start_miner(self, h.pool_args(pool_arg, 1, WORKER, "--proxy", proxy)),
                   RETRY.format(UNREACHABLE.format(pool_arg, reason), 1))
                  for name, pool_arg, proxy, reason in cases]
        for name, miner, expected in miners:
            with self.subTest(name):
                first = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.T_START)
                self.assertEqual(first.text, expected)
                self.assertTrue(miner.alive())
        self.assertEqual(pool.connections, [], "a refused attempt reached the pool")


class WholeAttemptWithinTimeOut(unittest.TestCase):
    SECONDS = 12
    # From the banner: late enough that a handshake with a time-out of its own would
    # end past the margin, early enough that the proxy answers within the attempt.
    RESUME_AFTER = 10.5

    def test_a_late_proxy_leaves_the_handshake_the_rest(self):
        port, resume = tls_support.start_stopped_microsocks(self)
        proxy = "127.0.0.1:%d" % port
        silent = h.Listener(self)   # a TLS pool that never answers the handshake
        pool = "tls://127.0.0.1:%d" % silent.port
        miner = h.start_miner(self, h.pool_args(pool, 1, WORKER, "--proxy", proxy,
                                                "--connect-timeout", str(self.SECONDS)))
        # Timed from the banner, printed just before the attempt.
        banner = miner.out.wait_line(BANNER_TITLE, timeout=h.T_START)
        time.sleep(max(0.0, banner.time + self.RESUME_AFTER - time.monotonic()))
        resume()
        first = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.END_DEADLINE)
        # The handshake's time ran out, or, on a machine slow enough that the proxy answered
        # too late, the proxy's: either way the attempt's one deadline.
        self.assertIn(first.text, [RETRY.format(UNREACHABLE.format(pool, reason), 1) for reason in
                                   (TLS_FAILED.format(CONNECTION_TIMED_OUT),
                                    PROXY_FAILED.format(proxy, CONNECTION_TIMED_OUT))])
        tls_support.assert_attempt_within(self, banner, first, self.SECONDS, "the attempt through the proxy")


class LoginSendFailure(unittest.TestCase):

    def test_a_login_the_pool_resets_names_the_pool_and_the_login(self):
        # A pool that takes a few bytes at a time (small segments, a small window) and a login
        # far larger than what the sockets hold: the miner is still sending it when the pool
        # resets the connection.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(h.T_START)
        address = "127.0.0.1:%d" % listener.getsockname()[1]
        worker = "w" * 100000
        miner = h.start_miner(self, h.pool_args(address, 1, worker))
        conn, _ = listener.accept()
        conn.settimeout(h.T_QUICK)
        self.assertTrue(h.login_bytes("", worker).startswith(conn.recv(16)))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()   # a reset
        first = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.END_DEADLINE)
        self.assertEqual(first.text, RETRY.format(LOGIN_SEND_FAILED.format(address, CONNECTION_RESET), 1))


if __name__ == "__main__":
    unittest.main()
