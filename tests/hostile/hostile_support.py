"""Shared helpers for the hostile-pool tests: the real miner binary against a
loopback pool that misbehaves on purpose.

Environment:
    QUENMAR_MINER     path of the quenmar-miner executable
    QUENMAR_TESTPOOL  folder holding testpool.py (scripted share-checking pool)

Every helper here waits for events with generous deadlines and never asserts
speed; every process and socket that a test opens is closed by addCleanup.
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

MINER = os.environ.get("QUENMAR_MINER", "")
TESTPOOL_DIR = os.environ.get("QUENMAR_TESTPOOL", "")
if TESTPOOL_DIR:
    sys.path.insert(0, TESTPOOL_DIR)

try:
    import testpool  # noqa: E402
except Exception as exc:  # pragma: no cover - reported by require_environment
    testpool = None
    TESTPOOL_IMPORT_ERROR = exc
else:
    TESTPOOL_IMPORT_ERROR = None

MIB = 1024 * 1024
GIB = 1024 * MIB

# Console texts of the miner.
CLOSE_LINE = "[pool] connessione chiusa dal server, riprovo…"
SEED_START_RE = r"^\[seme\] nuova epoca RandomX — inizializzo"
SEED_READY_RE = r"^\[seme\] pronto in \d+\.\ds$"
RETRY_RE = re.compile(r"^\[!!\] (.*) — riprovo fra (\d+)s$")
NOT_JSON_PREFIX = "[!!] messaggio non JSON dalla pool: "
JOB_REJECTED_PREFIX = "[!!] job scartato: "
SEND_FAILED_PREFIX = "[!!] invio share fallito: "
LINE_BOUND_TEXT = "lettura dalla pool: riga della pool oltre 1048576 byte"
BAD_UTF8_TEXT = "lettura dalla pool: stream did not contain valid UTF-8"
RESET_TEXT = "lettura dalla pool: Connection reset by peer (os error 104)"
EAGAIN_TEXT = "Resource temporarily unavailable (os error 11)"

# Generous deadlines: the machine is shared and noisy.
CONNECT_DEADLINE = 60.0      # from a close/error line (or the start) to the next connection
END_DEADLINE = 60.0          # from the pool's misbehaviour to the miner's end-of-connection line
SHARE_DEADLINE = 180.0       # from a job to its first checked share
WAIT_SLACK = 0.5             # clock slack when checking that a reconnect wait was honoured


def require_environment(test):
    if not MINER or not os.access(MINER, os.X_OK):
        raise unittest.SkipTest("QUENMAR_MINER is not an executable: %r" % MINER)
    if testpool is None:
        raise unittest.SkipTest("cannot import testpool from QUENMAR_TESTPOOL=%r: %s"
                                % (TESTPOOL_DIR, TESTPOOL_IMPORT_ERROR))


def log(text):
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


# ---------------------------------------------------------------- console capture

class OutputStream:
    """Collects one stream of the miner line by line, with arrival times."""

    def __init__(self, pipe, name):
        self.name = name
        self.lines = []          # (monotonic time, text)
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True,
                                        name="miner " + name)
        self._thread.start()

    def _run(self, pipe):
        try:
            for raw in iter(pipe.readline, b""):
                text = raw.decode("utf-8", "replace").rstrip("\n")
                with self._cond:
                    self.lines.append((time.monotonic(), text))
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass
        finally:
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def mark(self):
        """Index of the next line; pass it as start= to look only at later lines."""
        with self._cond:
            return len(self.lines)

    def texts(self, start=0):
        with self._cond:
            return [text for _, text in self.lines[start:]]

    def find(self, pattern, start=0):
        """Indexes (from start) of the lines matching a regex (str) or equal to a text."""
        match = _matcher(pattern)
        with self._cond:
            return [i for i in range(start, len(self.lines)) if match(self.lines[i][1])]

    def count(self, pattern, start=0):
        return len(self.find(pattern, start))

    def wait_for(self, pattern, timeout, start=0, count=1):
        """Waits until `count` lines from index `start` match; returns the last one's
        (index, time, text). AssertionError with the stream's tail on time-out."""
        match = _matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [i for i in range(start, len(self.lines)) if match(self.lines[i][1])]
                if len(hits) >= count:
                    i = hits[count - 1]
                    return i, self.lines[i][0], self.lines[i][1]
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    tail = "\n".join(t for _, t in self.lines[-25:])
                    raise AssertionError("%s: %d/%d lines matching %r within %.0fs; last lines:\n%s"
                                         % (self.name, len(hits), count, _pattern_text(pattern),
                                            timeout, tail))
                self._cond.wait(min(left, 0.5))


def _pattern_text(pattern):
    return pattern.pattern if hasattr(pattern, "pattern") else pattern


def _matcher(pattern):
    if hasattr(pattern, "search"):
        return lambda text: pattern.search(text) is not None
    if pattern.startswith("^"):
        regex = re.compile(pattern)
        return lambda text: regex.search(text) is not None
    return lambda text: text == pattern


# ---------------------------------------------------------------- the miner

class Miner:
    """The real binary in pool mode; killed by PID when the test ends."""

    def __init__(self, test, port, light=True, threads=1, worker="hostile"):
        cmd = [MINER, "--pool", "127.0.0.1:%d" % port, "--worker", worker,
               "--address", "qnm1hostiletest", "--threads", str(threads)]
        if light:
            cmd.append("--light")
        self.cmd = cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.started_at = time.monotonic()
        test.addCleanup(self.kill)
        self.out = OutputStream(self.proc.stdout, "stdout")
        self.err = OutputStream(self.proc.stderr, "stderr")
        log("started miner pid %d: %s" % (self.pid, " ".join(cmd)))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()          # by PID, never by name
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            pass
        for pipe in (self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def alive(self):
        return self.proc.poll() is None

    def status_field_kib(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("%s not in /proc/%d/status" % (field, self.pid))

    def rss(self):
        """Resident memory in bytes (VmRSS)."""
        return self.status_field_kib("VmRSS") * 1024

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fds(self):
        base = "/proc/%d/fd" % self.pid
        out = {}
        for name in os.listdir(base):
            try:
                out[int(name)] = os.readlink(os.path.join(base, name))
            except OSError:
                pass
        return out

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def unexpected_stderr(self, allowed=()):
        """Standard error lines that are neither "[!!] " reports nor fallback notices."""
        allowed_res = [re.compile(a) for a in allowed]
        bad = []
        for text in self.err.texts():
            if text.startswith("[!!] ") or text.startswith("[ripiego] "):
                continue
            if any(a.search(text) for a in allowed_res):
                continue
            bad.append(text)
        return bad


class RssSampler:
    """Samples the miner's VmRSS in the background."""

    def __init__(self, test, miner, interval=0.1):
        self.miner = miner
        self.interval = interval
        self.samples = []    # (monotonic time, bytes)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="rss sampler")
        self._thread.start()
        test.addCleanup(self.stop)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.samples.append((time.monotonic(), self.miner.rss()))
            except (OSError, AssertionError):
                return
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(5)

    def max_between(self, t0, t1=None):
        values = [v for t, v in self.samples if t >= t0 and (t1 is None or t <= t1)]
        return max(values) if values else None


# ---------------------------------------------------------------- the pool side

class Listener:
    """Loopback listening socket; a thread accepts at once and stamps each connection,
    so reconnect waits can be measured. rcvbuf sets SO_RCVBUF before listen (inherited
    by the accepted sockets)."""

    def __init__(self, test, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = []      # (monotonic time, socket)
        self.connections = []   # PoolConnections made by accept()
        self._cond = threading.Condition()
        self._taken = 0
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True, name="listener")
        self._thread.start()
        test.addCleanup(self.close)

    def _run(self):
        while self._running:
            try:
                sock, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            with self._cond:
                self.accepted.append((now, sock))
                self._cond.notify_all()

    def accept_raw(self, timeout=CONNECT_DEADLINE):
        """Next connection in order: (socket, accept time)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.accepted) <= self._taken:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no connection from the miner within %.0fs" % timeout)
                self._cond.wait(min(left, 0.5))
            t, sock = self.accepted[self._taken]
            self._taken += 1
            return sock, t

    def accept(self, timeout=CONNECT_DEADLINE):
        """Next connection wrapped in a testpool PoolConnection (scripted mode); its
        accept time is in .accepted_at."""
        sock, t = self.accept_raw(timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = testpool.PoolConnection(sock, None, serve=False, keep_lines=True)
        conn.accepted_at = t
        self.connections.append(conn)
        return conn

    def pending(self):
        with self._cond:
            return len(self.accepted) - self._taken

    def close(self):
        self._running = False
        try:
            self.sock.close()
        except OSError:
            pass
        self._thread.join(5)
        for conn in self.connections:
            try:
                conn.close()
            except OSError:
                pass
        with self._cond:
            for _, sock in self.accepted:
                try:
                    sock.close()
                except OSError:
                    pass


def read_login(test, conn, timeout=30.0):
    line = conn.read_line(timeout)
    test.assertIsNotNone(line, "connection ended before the login")
    msg = json.loads(line)
    test.assertEqual(msg.get("method"), "login", line)
    test.assertEqual(msg["params"].get("worker"), "hostile", line)
    return msg


def job_line(conn, job_id, raw_fields=None, register=True, **job_args):
    """Builds the text of a job line (bytes, no line feed) whose members in raw_fields
    are spliced in as raw JSON text (e.g. {"height": "1e999"}), which json.dumps
    cannot write. With register (and a conn) the job is known to the test pool, so
    shares for it are checked. Returns (job, line)."""
    header = job_args.pop("header", None)
    job = testpool.Job(job_id, os.urandom(80) if header is None else header,
                       job_args.pop("target", testpool.DEFAULT_TARGET),
                       job_args.pop("seed", testpool.DEFAULT_SEED), **job_args)
    msg = job.to_message()
    raw_fields = dict(raw_fields or {})
    for name in raw_fields:
        msg.pop(name, None)
    text = json.dumps(msg, separators=(",", ":"))
    if raw_fields:
        text = text[:-1] + "".join(',"%s":%s' % (name, value)
                                   for name, value in raw_fields.items()) + "}"
    if register and conn is not None:
        with conn._cond:
            conn.jobs[job.job_id] = job
    return job, text.encode()


def submitted_job_ids(conn):
    """job_id of every submit line that the miner wrote on conn (lines seen so far)."""
    ids = []
    with conn._cond:
        lines = list(conn.lines_received)
    for line in lines:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if isinstance(msg, dict) and msg.get("method") == "submit":
            ids.append(msg.get("params", {}).get("job_id"))
    return ids


class HostileCase(unittest.TestCase):
    """Base class: miner + listener + bookkeeping of jobs the miner must reject."""

    light = True
    threads = 1
    rcvbuf = None

    def setUp(self):
        require_environment(self)
        self.t0 = time.monotonic()
        self.rejected_ids = set()   # job_ids sent in jobs that the miner must refuse
        self.listener = Listener(self, rcvbuf=self.rcvbuf)
        self.miner = Miner(self, self.listener.port, light=self.light, threads=self.threads)
        self.addCleanup(self._report_time)

    def _report_time(self):
        log("%s took %.1fs" % (self.id(), time.monotonic() - self.t0))

    # ----- checks used by every scenario
    def assertAlive(self):
        self.assertTrue(self.miner.alive(), "the miner ended with status %r; stderr tail: %r"
                        % (self.miner.proc.poll(), self.miner.err.texts()[-10:]))

    def assertNoRejectedSubmits(self):
        for conn in self.listener.connections:
            submitted = set(submitted_job_ids(conn))
            bad = submitted & self.rejected_ids
            self.assertFalse(bad, "shares submitted for rejected jobs: %r"
                             % [b[:40] + "…" for b in bad])

    def assertCleanStderr(self):
        self.assertEqual(self.miner.unexpected_stderr(), [],
                         "unexpected text on the miner's standard error")

    def wait_retry_line(self, text, delay, start=0, timeout=END_DEADLINE):
        """Waits for "[!!] text — riprovo fra delay s" on stderr; returns its time."""
        expected = "[!!] %s — riprovo fra %ds" % (text, delay)
        _, t, _ = self.miner.err.wait_for(expected, timeout, start=start)
        return t

    def wait_close_line(self, start=0, timeout=END_DEADLINE):
        _, t, _ = self.miner.out.wait_for(CLOSE_LINE, timeout, start=start)
        return t

    def accept_after(self, ended_at, wait, timeout=CONNECT_DEADLINE):
        """Accepts the next connection and checks that it came no sooner than `wait`
        seconds after the end line printed at `ended_at`."""
        conn = self.listener.accept(timeout)
        gap = conn.accepted_at - ended_at
        log("reconnected %.2fs after the end line (wait %ds)" % (gap, wait))
        self.assertGreaterEqual(gap, wait - WAIT_SLACK,
                                "reconnected %.2fs after the end line, expected a %ds wait"
                                % (gap, wait))
        return conn

    def mine_well(self, conn, seed=None, job_id=None, target=None, login=True, shares=1,
                  expect_seed_lines=None):
        """A well-behaved connection: login read, login result, a job, and `shares`
        valid shares checked by the test pool. Returns the job."""
        if login:
            read_login(self, conn)
        conn.serve_shares()
        out_mark = self.miner.out.mark()
        conn.send_login_result()
        job = conn.send_job(seed=seed, job_id=job_id, target=target)
        got = conn.wait_shares(shares, timeout=SHARE_DEADLINE)
        for share in got:
            self.assertEqual(share.job_id, job.job_id, "share for another job: %r" % (share,))
            self.assertTrue(share.valid, "invalid share: %r" % (share,))
        self.miner.out.wait_for("^\\[pool\\] login accettato \\(extranonce \"[0-9a-f]{4}\"\\)$",
                                30, start=out_mark)
        if expect_seed_lines is not None:
            self.assertEqual(self.miner.out.count(SEED_START_RE, out_mark), expect_seed_lines)
            self.assertEqual(self.miner.out.count(SEED_READY_RE, out_mark), expect_seed_lines)
        self.assertAlive()
        return job
