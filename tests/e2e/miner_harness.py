"""Shared helpers for quenmar-miner's end-to-end tests.

- Miner: runs the real binary, collects its standard output and standard error
  separately, as bytes, line by line with the arrival time of every line (one
  reader thread per stream), waits for a line that matches, and stops the
  process by its PID.
- Pool side: starts the loopback test pool of tools/testpool and gives small
  helpers for what the tests send and expect on the wire.

Environment: QUENMAR_MINER (the binary) and QUENMAR_TESTPOOL (the folder of
testpool.py); both default to the usual places inside the source tree.
"""

import collections
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MINER = os.environ.get("QUENMAR_MINER") or os.path.join(ROOT, "build", "miner", "quenmar-miner")
TESTPOOL_DIR = os.environ.get("QUENMAR_TESTPOOL") or os.path.join(ROOT, "tools", "testpool")
sys.path.insert(0, TESTPOOL_DIR)
import testpool  # noqa: E402

# Generous deadlines: the machine is shared and may run at half speed for a while.
T_START = 30.0      # process start, banner, first connection
T_BUILD = 90.0      # a light RandomX context (about 1.5 s on an idle machine)
T_SHARES = 90.0     # a handful of shares (20 hashes/s per thread when idle, a few when loaded)
T_END = 40.0        # end of a connection: the reporter looks at the stop flag every 10 s
T_QUICK = 20.0      # a reply to a line that needs no hashing

USAGE = b"uso: quenmar-miner --pool <host:porta> [--worker nome] [--threads N] [--light] [--large-pages]\n"
SEED_LINE_START = "[seme] nuova epoca RandomX — inizializzo…".encode()
SEED_READY_RE = re.compile(r"\[seme\] pronto in [0-9]+\.[0-9]s".encode())
CLOSED_LINE = "[pool] connessione chiusa dal server, riprovo…".encode()
STATUS_RE = re.compile(
    r"\[ *([0-9]+)s\] +([0-9]+\.[0-9]) H/s · share ([0-9]+)/([0-9]+) · altezza (-?[0-9]+)".encode())
NONCE_RE = re.compile(r"[0-9a-f]{8}")

SEED_A = bytes.fromhex("a1" * 16 + "5e" * 16)
SEED_B = bytes.fromhex("b2" * 32)
KEY_A = SEED_A[::-1]                      # RandomX key of SEED_A sent as "seed_hash"
TARGET = testpool.DEFAULT_TARGET          # about one hash in eight is a share

Line = collections.namedtuple("Line", "index time text")   # text: bytes without the line feed


def expected_banner(pool, worker, threads, light=True, large_pages=False):
    lines = ["== Orvex miner (OVX) ==", "  pool    : " + pool, "  worker  : " + worker,
             "  thread  : %d" % threads,
             "  RandomX : " + ("light (~256 MB, ~10x piu' lento)" if light else "full-mem (~2 GB, veloce)")]
    if not light:
        lines.append("  RAM     : servono ~2 GB liberi per il dataset (condiviso fra tutti i thread)")
    if not large_pages:
        lines.append("  nota    : senza huge pages perdi ~20-30%. Vedi tuning_cpu.sh")
    lines.append("")
    return "".join(line + "\n" for line in lines).encode()


def miner_env(**overrides):
    """The test's environment without the two worker-name variables, plus overrides."""
    env = {k: v for k, v in os.environ.items() if k not in ("COMPUTERNAME", "HOSTNAME")}
    env.update(overrides)
    return env


def _matcher(match):
    if isinstance(match, str):
        match = match.encode()
    if isinstance(match, bytes):
        return lambda text: text == match
    if isinstance(match, re.Pattern):
        return lambda text: match.fullmatch(text) is not None
    return match


class _Stream:
    def __init__(self):
        self.raw = bytearray()
        self.lines = []
        self.partial = b""
        self.closed = False


class Miner:
    """One quenmar-miner process. Streams are named "out" and "err"."""

    def __init__(self, args, env=None):
        self.args = [MINER] + list(args)
        self.started = time.monotonic()
        self._cond = threading.Condition()
        self._streams = {"out": _Stream(), "err": _Stream()}
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env if env is not None else miner_env())
        self.pid = self.proc.pid
        self._readers = [threading.Thread(target=self._read, args=(name, pipe), daemon=True,
                                          name="miner %d %s" % (self.pid, name))
                         for name, pipe in (("out", self.proc.stdout), ("err", self.proc.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, name, pipe):
        stream = self._streams[name]
        fd = pipe.fileno()
        while True:
            try:
                data = os.read(fd, 1 << 20)
            except OSError:
                data = b""
            now = time.monotonic()
            with self._cond:
                if not data:
                    if stream.partial:   # a last line without its line feed
                        stream.lines.append(Line(len(stream.lines), now, stream.partial))
                        stream.partial = b""
                    stream.closed = True
                    self._cond.notify_all()
                    return
                stream.raw += data
                pieces = (stream.partial + data).split(b"\n")
                stream.partial = pieces.pop()
                for text in pieces:
                    stream.lines.append(Line(len(stream.lines), now, text))
                self._cond.notify_all()

    # ----- looking at the output
    def raw(self, name):
        with self._cond:
            return bytes(self._streams[name].raw)

    def lines(self, name, start=0, end=None):
        """Texts (bytes, no line feed) of the complete lines from index start to end."""
        with self._cond:
            return [line.text for line in self._streams[name].lines[start:end]]

    def line_records(self, name, start=0, end=None):
        with self._cond:
            return list(self._streams[name].lines[start:end])

    def count(self, name):
        with self._cond:
            return len(self._streams[name].lines)

    def wait_lines(self, name, match, count=1, timeout=T_QUICK, start=0):
        """Waits until count lines from index start on match; returns them (Line records)."""
        predicate = _matcher(match)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                stream = self._streams[name]
                found = [line for line in stream.lines[start:] if predicate(line.text)]
                if len(found) >= count:
                    return found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (stream.closed and self.proc.poll() is not None):
                    break
                self._cond.wait(min(remaining, 0.5))
        raise AssertionError("miner %s: %d of %d lines matching %r on std%s within %ss\n%s" % (
            self.pid, len(found), count, match, name, timeout, self.describe()))

    def wait_line(self, name, match, timeout=T_QUICK, start=0):
        return self.wait_lines(name, match, 1, timeout, start)[0]

    def describe(self, tail=25):
        with self._cond:
            parts = ["exit status: %s" % self.proc.poll()]
            for name in ("out", "err"):
                lines = self._streams[name].lines
                parts.append("--- std%s (%d lines, last %d):" % (name, len(lines), tail))
                for line in lines[-tail:]:
                    text = line.text if len(line.text) < 300 else line.text[:300] + b"...(%d bytes)" % len(line.text)
                    parts.append("  %7.2fs %r" % (line.time - self.started, text))
        return "\n".join(parts)

    # ----- ending
    def wait_exit(self, timeout=T_QUICK):
        code = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    def stop(self):
        """Kills the process by its PID (idempotent) and collects the rest of its output."""
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(30)
        finally:
            for reader in self._readers:
                reader.join(10)
            self.proc.stdout.close()
            self.proc.stderr.close()


def start_miner(testcase, args, env=None):
    miner = Miner(args, env)
    testcase.addCleanup(miner.stop)
    return miner


def pool_args(address, threads=1, worker=None, *extra):
    args = ["--pool", address, "--threads", str(threads), "--light"]
    if worker is not None:
        args += ["--worker", worker]
    return args + list(extra)


# ----- pool side

class PoolEvents:
    """The test pool's log, with the arrival time of each entry: "connect #N ..." is
    logged when a connection is accepted, before anything is read from it."""

    def __init__(self):
        self._lock = threading.Lock()
        self.events = []

    def __call__(self, text):
        with self._lock:
            self.events.append((time.monotonic(), text))

    def connect_times(self):
        with self._lock:
            return [t for t, text in self.events if text.startswith("connect ")]


def start_pool(testcase, **kwargs):
    pool = testpool.TestPool(**kwargs).start()
    testcase.addCleanup(pool.stop)
    return pool


def address_of(pool):
    return "127.0.0.1:%d" % pool.port


def compact_bytes(obj):
    return testpool.compact(obj).encode()


def login_bytes(address, worker):
    return compact_bytes({"method": "login", "params": {"address": address, "worker": worker}})


def submit_bytes(job_id, nonce_text):
    return compact_bytes({"method": "submit", "params": {"job_id": job_id, "nonce": nonce_text}})


def wire_message(line):
    """(method, params) of a miner line after checking that it is compact JSON with sorted keys."""
    msg = json.loads(line.decode("utf-8"))
    if compact_bytes(msg) != line:
        raise AssertionError("not compact sorted JSON: %r" % line[:300])
    if not isinstance(msg, dict) or sorted(msg) != ["method", "params"]:
        raise AssertionError("not a method/params object: %r" % line[:300])
    return msg["method"], msg["params"]


def check_submit(testcase, line):
    """Checks a submit line byte for byte; returns (job_id, nonce_text)."""
    method, params = wire_message(line)
    testcase.assertEqual(method, "submit", line[:300])
    testcase.assertEqual(sorted(params), ["job_id", "nonce"], line[:300])
    testcase.assertIsNotNone(NONCE_RE.fullmatch(params["nonce"]), line[:300])
    testcase.assertEqual(line, submit_bytes(params["job_id"], params["nonce"]))
    return params["job_id"], params["nonce"]


def check_stat(testcase, line):
    """Checks a stat line byte for byte; returns its params."""
    method, params = wire_message(line)
    testcase.assertEqual(method, "stat", line)
    testcase.assertEqual(sorted(params), ["accettati", "hashrate", "inviati"], line)
    for value in params.values():
        testcase.assertIs(type(value), int, line)
        testcase.assertGreaterEqual(value, 0, line)
    testcase.assertEqual(line, b'{"method":"stat","params":{"accettati":%d,"hashrate":%d,"inviati":%d}}' % (
        params["accettati"], params["hashrate"], params["inviati"]))
    return params


def warm_verifier(*keys):
    """Builds the test pool's RandomX caches for these keys now, so that checking the
    first share of a job does not hold the test up for a cache build."""
    for key in keys:
        testpool.randomx_hash(key, bytes(80))


def half_close(conn):
    """Orderly close of the pool's sending side (FIN) while the pool keeps reading,
    so that a line the miner is still writing can never turn the close into a reset."""
    with conn._send_lock:
        conn.sock.shutdown(socket.SHUT_WR)


def valid_shares(conn, job_id=None, start=0):
    """Shares the pool checked (serve mode) from index start on, optionally of one job."""
    return [s for s in list(conn.shares)[start:] if job_id is None or s.job_id == job_id]


def wait_job_shares(testcase, conn, job, count, timeout=T_SHARES):
    """Waits (serve mode) for count shares of job; all shares of it must verify."""
    deadline = time.monotonic() + timeout
    while True:
        mine = valid_shares(conn, job.job_id)
        bad = [s for s in mine if not s.valid]
        testcase.assertEqual(bad, [], "shares of %s that the pool rejected" % job.job_id)
        if len(mine) >= count:
            return mine
        if time.monotonic() > deadline or conn.eof:
            raise AssertionError("%d of %d shares of %s within %ss (all shares: %s)" % (
                len(mine), count, job.job_id, timeout, conn.shares[-10:]))
        time.sleep(0.1)


def assert_gap(testcase, earlier, later, seconds, what):
    """The time between two observed events fits a wait of `seconds`, with a wide margin
    for a loaded machine (both ends are arrival times of lines or connections)."""
    gap = later - earlier
    low, high = seconds * 0.75 - 0.3, seconds * 1.5 + 3.0
    testcase.assertTrue(low <= gap <= high, "%s: %.2fs apart, expected about %ss (%.2f..%.2f)" % (
        what, gap, seconds, low, high))
