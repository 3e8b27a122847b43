"""TLS and SOCKS5 peers for the end-to-end and hostile tests: certificates made
with the openssl command at test time, the TLS front of tools/testpool, and
Debian's microsocks on a loopback port."""

import atexit
import os
import shutil
import subprocess
import tempfile
import time

import miner_harness as h
from tls_front import TlsFront

_certs = None


class Certificates:
    """In a temporary folder, made once per process: a CA (ca.pem) and, signed by
    it, a certificate for localhost (localhost.pem) and one for pool.invalid
    (other.pem); a self-signed certificate for localhost (self.pem). Each with
    its key (*.key). fingerprint(name): openssl's SHA-256 fingerprint text
    ("AB:CD:...")."""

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
        out = subprocess.run(["openssl", "x509", "-in", self.path(name), "-noout", "-fingerprint", "-sha256"],
                             check=True, capture_output=True, text=True).stdout.strip()
        return out.split("=", 1)[1]   # "sha256 Fingerprint=AB:CD:..."


def certificates():
    global _certs
    if _certs is None:
        _certs = Certificates()
    return _certs


def start_front(testcase, backend_port, cert="localhost", close_notify=True):
    """A TLS front (tools/testpool/tls_front.py) with certificate `cert` before backend_port."""
    certs = certificates()
    front = TlsFront(backend_port, certs.path(cert), certs.key(cert), close_notify=close_notify, log=h.log).start()
    testcase.addCleanup(front.stop)
    return front


def start_microsocks(testcase, user=None, password=None):
    """Debian's microsocks on a free loopback port; its port."""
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
            return port
        except OSError:
            time.sleep(0.05)
    raise AssertionError("microsocks did not listen on %d" % port)
