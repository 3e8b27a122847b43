"""TLS and SOCKS5 peers for the end-to-end and hostile tests: certificates made
with the openssl command at test time, the TLS front of tools/testpool, a
hostile TLS peer that floods the handshake, and Debian's microsocks on a
loopback port."""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import miner_harness as h
from tls_front import TlsFront

_certs = None


class Certificates:
    """In a temporary folder, made once per process: a CA (ca.pem) and, signed by
    it, a certificate for localhost (localhost.pem) and one for pool.invalid
    (other.pem); a self-signed certificate for localhost (self.pem). Each with
    its key (*.key). fingerprint(name): openssl's SHA-256 fingerprint text
    ("AB:CD:..."); fingerprint_line(name): the whole line openssl prints
    ("sha256 Fingerprint=AB:CD:...")."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quenmar-tls-")
        atexit.register(shutil.rmtree, self.dir, True)
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", self.key("ca"), "-out", self.path("ca"), "-days", "2", "-subj", "/CN=Quenmar test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        for name, dns in (("localhost", "localhost"), ("other", "pool.invalid")):
            self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", self.key(name), "-out", self.path(name + ".csr"), "-subj", "/CN=" + dns)
            self._openssl("x509", "-req", "-in", self.path(name + ".csr"), "-CA", self.path("ca"),
                          "-CAkey", self.key("ca"), "-CAcreateserial", "-days", "2", "-out", self.path(name),
                          "-extfile", self._extfile(name, "subjectAltName=DNS:%s" % dns))
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", self.key("self"), "-out", self.path("self"), "-days", "2", "-subj", "/CN=localhost",
                      "-addext", "subjectAltName=DNS:localhost")

    def path(self, name):
        return os.path.join(self.dir, name if "." in name else name + ".pem")

    def key(self, name):
        return os.path.join(self.dir, name + ".key")

    def _extfile(self, name, text):
        path = os.path.join(self.dir, name + ".ext")
        with open(path, "w") as f:
            f.write(text + "\n")
        return path

    def _openssl(self, *args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def fingerprint(self, name):
        return self.fingerprint_line(name).split("=", 1)[1]

    def fingerprint_line(self, name):
        return subprocess.run(["openssl", "x509", "-in", self.path(name), "-noout", "-fingerprint", "-sha256"],
                              check=True, capture_output=True, text=True).stdout.strip()


def certificates():
    global _certs
    if _certs is None:
        _certs = Certificates()
    return _certs


def start_front(testcase, backend_port, cert="localhost", close_notify=True, **options):
    """A TLS front (tools/testpool/tls_front.py) with certificate `cert` before backend_port;
    options: TlsFront's legacy_only, client_certificate."""
    certs = certificates()
    front = TlsFront(backend_port, certs.path(cert), certs.key(cert), close_notify=close_notify, log=h.log,
                     **options).start()
    testcase.addCleanup(front.stop)
    return front


# One TLS record (content type 22: handshake, version TLS 1.2, 4 bytes) holding a
# HelloRequest (handshake type 0, length 0), which a client in a handshake must skip.
HELLO_REQUEST_RECORD = b"\x16\x03\x03\x00\x04" + b"\x00\x00\x00\x00"


class HelloRequestFlood:
    """A hostile TLS peer, written with raw records as no TLS library sends such a
    flood: on a loopback port it accepts one connection, reads the ClientHello, then
    sends HelloRequest records without end, until the client leaves or `limit`
    seconds pass. .sent: the bytes it wrote; .done: set once it stopped."""

    def __init__(self, testcase, limit):
        self.limit = limit
        self.sent = 0
        self.done = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        testcase.addCleanup(self._listener.close)
        threading.Thread(target=self._run, daemon=True, name="hello flood").start()

    def _run(self):
        chunk = HELLO_REQUEST_RECORD * 7000
        try:
            conn, _ = self._listener.accept()
        except OSError:
            self.done.set()
            return
        try:
            conn.settimeout(1.0)
            conn.recv(65536)   # the ClientHello
            until = time.monotonic() + self.limit
            while time.monotonic() < until:
                try:
                    self.sent += conn.send(chunk)
                except socket.timeout:
                    continue
        except OSError:
            pass   # the client left
        finally:
            conn.close()
            self.done.set()


def assert_attempt_within(testcase, start, end, seconds, what):
    """A connect attempt seen from `start` to `end` (Lines the miner printed) ended within its
    time-out of `seconds`, with the harness's margin for a loaded machine (gap_bounds)."""
    for line in (start, end):
        if not isinstance(line, h.Line):
            raise h.HarnessMisuse("%s: an attempt is timed between Lines the miner printed, not from %r"
                                  % (what, line))
    took = end.time - start.time
    h.log("%s: %.2fs (time-out %ss)" % (what, took, seconds))
    testcase.assertLessEqual(took, h.gap_bounds(seconds)[1], "%s: %.2fs, past a time-out of %ss"
                             % (what, took, seconds))


def start_microsocks(testcase, user=None, password=None):
    """Debian's microsocks on a free loopback port; its port."""
    return _microsocks(testcase, user, password)[0]


def start_stopped_microsocks(testcase):
    """Debian's microsocks on a free loopback port, stopped (SIGSTOP) once it listens:
    connections to it are made by the kernel, and wait for an answer until resume().
    Returns (port, resume)."""
    port, proc = _microsocks(testcase, None, None)
    proc.send_signal(signal.SIGSTOP)
    return port, lambda: proc.send_signal(signal.SIGCONT)


def _microsocks(testcase, user, password):
    port = h.free_port()
    args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user is not None:
        args += ["-u", user, "-P", password]
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        proc.kill()
        proc.wait(10)
    testcase.addCleanup(stop)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:   # listening yet?
        try:
            h.socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return port, proc
        except OSError:
            time.sleep(0.05)
    raise AssertionError("microsocks did not listen on %d" % port)
