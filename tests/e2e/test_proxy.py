"""Pools through a SOCKS5 proxy: Debian's microsocks on a loopback port.

- Mining through it with a host name that the proxy resolves (localhost:PORT):
  shares checked valid by the test pool, the banner with its proxy line.
- TLS through it, with RFC 1929 username and password: the login arrives.
- Failures, one table, each with its exact retry line: a proxy that cannot be
  reached, a proxy that cannot reach the pool, a wrong password.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
import tls_support  # noqa: E402
from miner_texts import (CONNECTION_REFUSED, PROXY_FAILED, RETRY, SOCKS_AUTH_REFUSED, SOCKS_REFUSED,  # noqa: E402
                         UNREACHABLE, pool_banner)

WORKER = "socks-rig"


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
        self.assertTrue(miner.out.raw().startswith(pool_banner(address, WORKER, 1, proxy=proxy)))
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
        miner.out.wait_line("", timeout=h.T_QUICK)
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
             PROXY_FAILED.format(locked_proxy, SOCKS_AUTH_REFUSED)),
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


if __name__ == "__main__":
    unittest.main()
