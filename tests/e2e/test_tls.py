"""TLS to the pool, against a real TLS peer: the test pool behind the TLS front of
tools/testpool, with certificates made by the openssl command at test time.

- A whole session over TLS: shares checked valid by the test pool, every line on
  the wire byte for byte, the banner with tls://, "tls": true in /status.
- A pinned self-signed certificate (fingerprint as openssl prints it) and --tls
  with a plain host:port: the login arrives, byte for byte.
- A pin that names its pool: that pool is pinned (openssl's whole line), the
  pool beside it keeps the CA check; each miner logs in to its first pool.
- Refusals, one table: an unknown authority, a wrong host name, a wrong IP
  address, a self-signed certificate without a pin, a wrong pin, a plain pool
  on a tls:// address, a pool on TLS 1.0/1.1 only and one that wants a client
  certificate (OpenSSL's alert with what it means); each is a failed attempt
  with its exact retry line, and nothing reaches the pool in clear.
- A hostile peer that answers the ClientHello with HelloRequest records without
  end: the attempt ends at the handshake's read bound, within the time-out.
- Options checked at start and said in the banner: a --tls-ca file without a
  certificate (status 2), --tls-ca and pins on a pool without TLS.
- The front itself: a client that closes (close_notify, then the socket) ends the
  back end's connection, so a pool flooding a miner that left stops, as on a plain
  connection (the hostile tests over TLS rely on it).
"""

import contextlib
import json
import os
import socket
import ssl
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
import tls_support  # noqa: E402
from miner_texts import (BANNER_TITLE, CONNECTION_TIMED_OUT, HANDSHAKE_READ_LIMIT, RETRY,  # noqa: E402
                         TLS_CA_NO_CERTIFICATE, TLS_FAILED, TLS_FINGERPRINT_MISMATCH, TLS_HANDSHAKE_TOO_BIG,
                         TLS_HOST_MISMATCH, TLS_IP_MISMATCH, TLS_MEANS_CERTIFICATE_OR_CIPHER,
                         TLS_MEANS_OLD_VERSIONS, TLS_REASON_EXPLAINED, TLS_SCHEME, TLS_VERIFY_FAILED,
                         UNREACHABLE, USAGE, pool_banner)

WORKER = "tls-rig"
ADDRESS = "qnm1tlstest"


def retry_line(pool, reason):
    return RETRY.format(UNREACHABLE.format(pool, TLS_FAILED.format(reason)), 1)


class TlsSession(unittest.TestCase):

    def test_whole_session_over_tls(self):
        certs = tls_support.certificates()
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self, target=h.TARGET)
        front = tls_support.start_front(self, pool.port)
        address = "tls://localhost:%d" % front.port
        http = "127.0.0.1:%d" % h.free_port()
        miner = h.start_miner(self, h.pool_args(address, 1, WORKER, "--address", ADDRESS,
                                                "--tls-ca", certs.path("ca"), "--http", http))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes(ADDRESS, WORKER))
        conn.serve_shares()
        conn.send_login_result()
        job = conn.send_job(seed=h.SEED_A)
        shares = h.wait_job_shares(self, conn, job, 3)
        conn.wait_stats(1, timeout=h.T_SHARES)
        # Every line on the wire, byte for byte: the login, submits, stat lines.
        lines = list(conn.lines_received)
        self.assertEqual(lines[0], h.login_bytes(ADDRESS, WORKER))
        for line in lines[1:]:
            method, _ = h.wire_message(line)
            if method == "submit":
                h.check_submit(self, line)
            else:
                h.check_stat(self, line)
        self.assertTrue(all(share.valid for share in shares), shares)
        with urllib.request.urlopen("http://%s/status" % http, timeout=20) as answer:
            status = json.loads(answer.read())
        self.assertIs(status["tls"], True, status)
        self.assertEqual(status["pool"], address)
        miner.stop()   # then its streams are read whole
        self.assertTrue(miner.out.raw().startswith(pool_banner(address, WORKER, 1, http=http)), miner.out.raw())
        self.assertEqual(miner.err.texts(), [])
        self.assertEqual(front.handshake_errors, [])


class TlsAccepted(unittest.TestCase):
    """Connections that must be made: the login is the first line the pool reads."""

    def check_login(self, backend, front_port, pool_arg, shown, *extra):
        miner = h.start_miner(self, h.pool_args(pool_arg, 1, WORKER, *extra))
        conn = backend.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes("", WORKER))
        miner.stop()   # then its streams are read whole
        self.assertTrue(miner.out.raw().startswith(pool_banner(shown, WORKER, 1)), miner.out.raw())
        self.assertEqual(miner.err.texts(), [])

    def test_pinned_self_signed(self):
        certs = tls_support.certificates()
        backend = h.start_pool(self)
        front = tls_support.start_front(self, backend.port, cert="self")
        address = "tls://localhost:%d" % front.port
        # As openssl prints it: upper case with colons; the CA's pin beside it.
        self.check_login(backend, front.port, address, address, "--tls-fingerprint", certs.fingerprint("ca"),
                         "--tls-fingerprint", certs.fingerprint("self"))

    def test_a_pin_for_one_pool_beside_a_pool_the_ca_vouches_for(self):
        certs = tls_support.certificates()
        pinned_backend, trusted_backend = h.start_pool(self), h.start_pool(self)
        pinned = tls_support.start_front(self, pinned_backend.port, cert="self")
        trusted = tls_support.start_front(self, trusted_backend.port)
        pinned_pool, trusted_pool = "tls://localhost:%d" % pinned.port, "tls://localhost:%d" % trusted.port
        options = ("--tls-ca", certs.path("ca"),
                   "--tls-fingerprint", "localhost:%d=%s" % (pinned.port, certs.fingerprint_line("self")))
        # The same options, each pool first in its turn.
        cases = [(backend, h.start_miner(self, h.pool_args(first, 1, WORKER, "--backup-pool", second, *options)))
                 for backend, first, second in ((pinned_backend, pinned_pool, trusted_pool),
                                                (trusted_backend, trusted_pool, pinned_pool))]
        for backend, miner in cases:
            with self.subTest(backend.port):
                conn = backend.accept(timeout=h.T_START)
                self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes("", WORKER))
                miner.stop()   # then standard error is read whole
                self.assertEqual(miner.err.texts(), [])

    def test_tls_for_every_pool(self):
        certs = tls_support.certificates()
        backend = h.start_pool(self)
        front = tls_support.start_front(self, backend.port)
        address = "localhost:%d" % front.port
        self.check_login(backend, front.port, address, TLS_SCHEME.format(address), "--tls", "--tls-ca",
                         certs.path("ca"))


class TlsRefused(unittest.TestCase):
    """Each case: a failed attempt, its retry line, and nothing at the pool. A few
    miners at a time: each start checks RandomX, which a loaded machine feels."""

    def start_cases(self, table):
        """Table rows (name, certificate, host, options, reason, TlsFront options): a
        miner each, against a front of its own; (name, miner, expected line, back end)."""
        cases = []
        for name, cert, host, extra, reason, front_options in table:
            backend = h.Listener(self)
            front = tls_support.start_front(self, backend.port, cert=cert, **front_options)
            pool = "tls://%s:%d" % (host, front.port)
            miner = h.start_miner(self, h.pool_args(pool, 1, WORKER, *extra))
            cases.append((name, miner, retry_line(pool, reason), backend))
        return cases

    def check_cases(self, cases):
        for name, miner, expected, backend in cases:
            with self.subTest(name):
                first = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.T_START)
                self.assertEqual(first.text, expected)
                self.assertTrue(miner.alive())
                if backend is not None:
                    self.assertEqual(backend.accepted, [], "a refused handshake reached the pool")

    def test_refusals(self):
        certs = tls_support.certificates()
        with_ca = ("--tls-ca", certs.path("ca"))
        plain = h.Listener(self)   # a plain pool that says nothing first
        cases = self.start_cases([
            ("unknown authority", "localhost", "localhost", (),
             TLS_VERIFY_FAILED.format("unable to get local issuer certificate"), {}),
            ("wrong host name", "other", "localhost", with_ca, TLS_HOST_MISMATCH, {}),
            ("wrong IP address", "localhost", "127.0.0.1", with_ca, TLS_IP_MISMATCH, {}),
            ("self-signed, no pin", "self", "localhost", with_ca,
             TLS_VERIFY_FAILED.format("self-signed certificate"), {}),
            ("wrong pin", "self", "localhost", ("--tls-fingerprint", certs.fingerprint("localhost").lower()),
             TLS_FINGERPRINT_MISMATCH, {}),
        ])
        pool = "tls://127.0.0.1:%d" % plain.port
        miner = h.start_miner(self, h.pool_args(pool, 1, WORKER, "--connect-timeout", "1"))
        cases.append(("plain pool", miner, retry_line(pool, CONNECTION_TIMED_OUT), None))
        self.check_cases(cases)
        # The plain pool got the ClientHello and nothing else: no line in clear.
        sock, _ = plain.accept_raw(timeout=h.T_QUICK)
        sock.settimeout(h.T_QUICK)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data[:1], b"\x16", "not a TLS handshake record")
        self.assertNotIn(b"login", data)
        self.assertNotIn(WORKER.encode(), data)

    def test_what_an_alert_means(self):
        with_ca = ("--tls-ca", tls_support.certificates().path("ca"))
        self.check_cases(self.start_cases([
            ("TLS 1.0/1.1 only", "localhost", "localhost", with_ca,
             TLS_REASON_EXPLAINED.format("tlsv1 alert protocol version", TLS_MEANS_OLD_VERSIONS),
             {"legacy_only": True}),
            ("client certificate wanted", "localhost", "localhost", with_ca,
             TLS_REASON_EXPLAINED.format("sslv3 alert handshake failure", TLS_MEANS_CERTIFICATE_OR_CIPHER),
             {"client_certificate": True}),
        ]))


class HostileHandshake(unittest.TestCase):

    def test_a_flood_of_hello_requests_ends_at_the_read_bound(self):
        # Far more than the bound needs (256 KiB are read in well under a second), so the
        # bound, not the deadline, ends it; a miner without one reads for the whole minute.
        seconds = 10
        flood = tls_support.HelloRequestFlood(self, limit=h.END_DEADLINE)
        pool = "tls://localhost:%d" % flood.port
        miner = h.start_miner(self, h.pool_args(pool, 1, WORKER, "--connect-timeout", str(seconds)))
        # Timed from the banner, printed just before the attempt.
        banner = miner.out.wait_line(BANNER_TITLE, timeout=h.T_START)
        first = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.END_DEADLINE + h.T_QUICK)
        self.assertEqual(first.text, retry_line(pool, TLS_HANDSHAKE_TOO_BIG.format(HANDSHAKE_READ_LIMIT)))
        tls_support.assert_attempt_within(self, banner, first, seconds, "the flooded attempt")
        self.assertTrue(flood.done.wait(h.T_QUICK), "the flood went on after the miner left")


class OptionsAtStart(unittest.TestCase):

    def test_a_ca_file_without_a_certificate_is_a_command_line_error(self):
        with tempfile.NamedTemporaryFile("w", prefix="quenmar-hostname.") as hostname:
            hostname.write("rig1\n")   # what /etc/hostname holds
            hostname.flush()
            miner = h.run_miner(self, h.pool_args("tls://localhost:1", 1, WORKER, "--tls-ca", hostname.name),
                                timeout=h.T_QUICK)
            self.assertEqual(miner.returncode, 2)
            self.assertEqual(miner.err.raw(), TLS_CA_NO_CERTIFICATE.format(hostname.name) + "\n\n" + USAGE + "\n")
            self.assertEqual(miner.out.raw(), "")

    def test_the_banner_says_when_tls_options_do_nothing(self):
        certs = tls_support.certificates()
        ca = certs.path("ca")
        plain = "127.0.0.1:%d" % h.free_port()   # nothing listens: the banner is all that counts
        secure = "tls://localhost:%d" % h.free_port()
        fingerprint = certs.fingerprint("self")
        cases = [   # (the pool, its backup, options, the note: (options, pools) or None)
            (plain, None, ("--tls-ca", ca), ("--tls-ca", plain)),
            (secure, plain, ("--tls-fingerprint", "%s=%s" % (secure, fingerprint)), None),
            (secure, plain, ("--tls-ca", ca, "--tls-fingerprint", fingerprint), ("--tls-ca e --tls-fingerprint", plain)),
            (plain, None, ("--tls-fingerprint", "%s=%s" % (plain, fingerprint)), ("--tls-fingerprint", plain)),
        ]
        miners = []
        for pool, backup, options, note in cases:
            extra = (("--backup-pool", backup) if backup else ()) + options
            miners.append((h.start_miner(self, h.pool_args(pool, 1, WORKER, *extra)),
                           pool_banner(pool, WORKER, 1, backups=(backup,) if backup else (), tls_unused=note)))
        for i, (miner, banner) in enumerate(miners):
            with self.subTest(case=i):
                end = miner.out.wait_line("", timeout=h.T_START)   # the banner's last line
                self.assertEqual(miner.out.raw(until=end), banner)


class FrontRelaysTheEnd(unittest.TestCase):

    def test_a_client_that_left_ends_the_back_end(self):
        certs = tls_support.certificates()
        backend = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(backend.close)
        front = tls_support.start_front(self, backend.getsockname()[1])

        context = ssl.create_default_context(cafile=certs.path("ca"))
        client = context.wrap_socket(socket.create_connection(("127.0.0.1", front.port), timeout=h.T_START),
                                     server_hostname="localhost")
        backend.settimeout(h.T_START)
        conn, _ = backend.accept()   # the front connects once the handshake is done
        self.addCleanup(conn.close)
        total = 50 * 1000 * 1000
        flooder = h.Flooder(conn, total, prefix=b"")
        flooder.start()
        received = 0
        while received < 1 << 20:
            received += len(client.recv(65536))
        # close_notify, as the miner sends when it leaves a pool; unwrap then fails on
        # the flood that follows, which is not for this test.
        with contextlib.suppress(ssl.SSLError):
            client.unwrap()
        client.close()
        flooder.done.wait(h.T_END)
        self.assertTrue(flooder.error not in (None, "stalled"),
                        "the back end wrote %d bytes to a client that had left" % flooder.sent)
        self.assertLess(flooder.sent, total)


if __name__ == "__main__":
    unittest.main()
