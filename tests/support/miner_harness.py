"""Harness of quenmar-miner's end-to-end and hostile-pool tests: the real binary
against loopback pools on this machine.

- The miner: Miner runs the binary and collects its standard output and standard
  error (miner.out, miner.err: OutputStream) line by line, with the arrival time
  of every line; it stops the process by its PID.
- Console lines are text: the bytes of each line, without its line feed, decoded
  as UTF-8 with errors="surrogateescape", so that two lines are equal exactly
  when their bytes are. Their expected texts live in miner_texts.
- Matching a line: a str matches the line equal to it, a compiled regex the line
  it fullmatches (starting_with() and ANY_LINE build the usual ones).
- The pool side: the test pool of tools/testpool (start_pool) and a bare
  listening socket whose connections a test scripts (Listener), with helpers
  for what goes over the wire.
- The miner in a terminal: Terminal, a tmux server of its own whose pane runs a
  shell with job control, where the test types and reads the terminal's modes.
- HostileCase: the base class of the hostile-pool tests, with the checks that
  end each of them (assert_clean_finish).

Environment: QUENMAR_MINER (the binary) and QUENMAR_TESTPOOL (the folder of
testpool.py); both default to the usual places inside the source tree. Every
process and socket a test opens is closed by addCleanup.
"""

import collections
import fcntl
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from miner_texts import (CLOSED, ERROR_TAG, FALLBACK_TAG, JOB_REJECTED, LOGIN_ACCEPTED_RE, ODD_HEX_LENGTH, POOL_SAYS,
                         RETRY, SEED_READY_RE,
                         SEED_START_FULL, SEED_START_LIGHT, STATUS_RE)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MINER = os.environ.get("QUENMAR_MINER") or os.path.join(ROOT, "build", "miner", "quenmar-miner")
TESTPOOL_DIR = os.environ.get("QUENMAR_TESTPOOL") or os.path.join(ROOT, "tools", "testpool")
sys.path.insert(0, TESTPOOL_DIR)
import testpool  # noqa: E402

MIB = 1024 * 1024
GIB = 1024 * MIB

# Deadlines: how long a wait may take before the test fails. They cost nothing when
# the miner does its part, so they are sized for a machine running at a fraction of
# its speed (a CPU hog on every core, other tests beside): the start-up check alone
# builds a light RandomX cache, about 1 s when idle and ten times that under load.
T_START = 90.0      # process start, start-up check, banner, first connection
T_BUILD = 120.0     # a light RandomX context (about 1.5 s on an idle machine)
T_SHARES = 180.0    # a handful of shares (20 hashes/s per thread when idle, a few when loaded)
T_END = 60.0        # end of a connection: the reporter looks at the stop flag every 10 s
T_QUICK = 40.0      # a reply to a line that needs no hashing, or an exit
T_STOP = 20.0       # SIGTERM to the end: the console's queue written (5 s at most), then death
# The hostile tests' waits, longer still: their pools misbehave while the miner hashes.
CONNECT_DEADLINE = 90.0      # from a close/error line (or the start) to the next connection
END_DEADLINE = 90.0          # from the pool's misbehaviour to the miner's end-of-connection line
SHARE_DEADLINE = 240.0       # from a job to its first checked share
WAIT_SLACK = 0.5             # clock slack when checking that a reconnect wait was honoured

SEED_A = bytes.fromhex("a1" * 16 + "5e" * 16)
SEED_B = bytes.fromhex("b2" * 32)
KEY_A = SEED_A[::-1]                      # RandomX key of SEED_A sent as "seed_hash"
TARGET = testpool.DEFAULT_TARGET          # about one hash in eight is a share


def log(text):
    sys.stderr.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


# ---------------------------------------------------------------- matching a line

ANY_LINE = re.compile(".*", re.DOTALL)
NONEMPTY_LINE = re.compile(".+", re.DOTALL)


def starting_with(text):
    """A regex for the lines that start with text."""
    return re.compile(re.escape(text) + ".*", re.DOTALL)


def matches(match, text):
    """True when the line text matches: equal to a str, or fullmatched by a regex."""
    if isinstance(match, str):
        return text == match
    if isinstance(match, re.Pattern):
        return match.fullmatch(text) is not None
    raise TypeError("a line is matched by a str or a compiled regex, not %r" % (match,))


def without_status(texts):
    """The lines that are not status lines (the reporter prints those at any time)."""
    return [text for text in texts if not STATUS_RE.fullmatch(text)]


# ---------------------------------------------------------------- the miner

class HarnessMisuse(Exception):
    """A test read something before the miner could have shown it: a bug of the test,
    not of the miner. The harness raises it rather than let the read race."""


class Line(collections.namedtuple("Line", "index time text stream")):
    """One console line: its index in its stream, its arrival time (monotonic), its
    text (no line feed) and the OutputStream it came on."""
    __slots__ = ()

    def __repr__(self):
        return "Line(%s #%d %r)" % (self.stream.name if self.stream else "?", self.index, self.text)


class Moment(collections.namedtuple("Moment", "time what")):
    """Something the test observed at a monotonic time (a connection accepted, a byte
    received): with Line, what assert_gap measures between."""
    __slots__ = ()


def _text(data):
    return data.decode("utf-8", "surrogateescape")


class OutputStream:
    """One output stream of the miner, read by its own thread: every line with its
    index and arrival time, and everything written (raw).

    What came is read in one of three ways, so that no read can race the miner:
    - a wait on this stream (wait_line, wait_lines, wait_until), which returns
      what it waited for;
    - the lines up to one such Line of this same stream (until=line): they came
      before it, whatever the other stream or the clock did meanwhile;
    - everything, once the stream has ended (the process is gone).
    Reading a live stream without until=, or with a Line of another stream,
    raises HarnessMisuse."""

    def __init__(self, miner, name, pipe, limit=None, held=False):
        self.miner, self.name = miner, name
        self._pipe = pipe
        self._lines = []
        self._raw = bytearray()
        self._partial = b""
        self.closed = False
        self._cond = threading.Condition()
        self._pipe, self._limit = pipe, limit
        self._thread = None
        if not held:
            self.start_reading()

    def __repr__(self):
        return "<std%s of miner %s>" % (self.name, self.miner.pid)

    def start_reading(self):
        """Starts the reader (a stream made with held=True is left unread until then)."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._read, args=(self._pipe, self._limit), daemon=True,
                                            name="miner %d %s" % (self.miner.pid, self.name))
            self._thread.start()

    def _read(self, pipe, limit):
        fd = pipe.fileno()
        while True:
            want = 1 << 20 if limit is None else min(1 << 20, limit - len(self._raw))
            try:
                data = os.read(fd, want) if want > 0 else b""
            except OSError:
                data = b""
            now = time.monotonic()
            with self._cond:
                if not data:
                    if self._partial:   # a last line without its line feed
                        self._lines.append(Line(len(self._lines), now, _text(self._partial), self))
                        self._partial = b""
                    if limit is not None:
                        pipe.close()    # the reader goes away
                    self.closed = True
                    self._cond.notify_all()
                    return
                self._raw += data
                pieces = (self._partial + data).split(b"\n")
                self._partial = pieces.pop()
                for piece in pieces:
                    self._lines.append(Line(len(self._lines), now, _text(piece), self))
                self._cond.notify_all()

    def join(self, timeout):
        """Reads the stream to its end (a held one too) for at most timeout seconds."""
        self.start_reading()
        self._thread.join(timeout)

    def pipe_size(self):
        """The capacity of the pipe in bytes."""
        return fcntl.fcntl(self._pipe.fileno(), fcntl.F_GETPIPE_SZ)

    # ----- reading what came: up to a line of this stream, or all of it once ended
    def _end(self, until, what):
        """Index just past the lines a read may see (the caller holds _cond)."""
        if until is None:
            if not self.closed:
                raise HarnessMisuse("%s of %r while the miner runs: wait for a line of this stream and pass "
                                    "it as until=, or wait for the end" % (what, self))
            return len(self._lines)
        if not isinstance(until, Line) or until.stream is not self:
            raise HarnessMisuse("%s of %r up to %r: until= must be a Line this stream returned"
                                % (what, self, until))
        return until.index + 1

    def raw(self, until=None):
        """Everything written, line feeds and all (up to and with the line until)."""
        with self._cond:
            end = self._end(until, "raw()")
            if until is None:
                return _text(bytes(self._raw))
            return "".join(line.text + "\n" for line in self._lines[:end])

    def records(self, start=0, until=None):
        """The complete lines from index start up to and with until, as Line records."""
        with self._cond:
            return self._lines[start:self._end(until, "records()")]

    def texts(self, start=0, until=None):
        return [line.text for line in self.records(start, until)]

    def find(self, match, start=0, until=None):
        """The lines from index start (up to until) that match, as Line records."""
        return [line for line in self.records(start, until) if matches(match, line.text)]

    def count(self, match, start=0, until=None):
        return len(self.find(match, start, until))

    def mark(self):
        """Index of the next line: taken before an action, pass it as start= to a wait
        to look only at what came after."""
        with self._cond:
            return len(self._lines)

    # ----- waiting
    def wait_until(self, predicate, what, timeout, start=0, poll=0.1):
        """Waits until predicate(the lines from index start on, a list of Line) returns
        something true, and returns that. predicate may also look at state outside
        this stream (the pool's): it is asked again at every new line and at least
        every `poll` seconds. AssertionError with the recent output on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = predicate(self._lines[start:])
                if found:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed:
                    break
                self._cond.wait(min(remaining, poll))
        raise AssertionError("miner %s: std%s never showed %s within %ss\n%s" % (
            self.miner.pid, self.name, what, timeout, self.miner.describe()))

    def wait_lines(self, match, count, timeout, start=0):
        """Waits until count lines from index start on match; returns the first count
        of them. AssertionError with the miner's recent output on time-out."""
        def enough(lines):
            found = [line for line in lines if matches(match, line.text)]
            return found[:count] if len(found) >= count else None
        return self.wait_until(enough, "%d lines matching %r" % (count, getattr(match, "pattern", match)),
                               timeout, start, poll=0.5)

    def wait_line(self, match, timeout=T_QUICK, start=0):
        """The first line from index start on that matches, once it came."""
        return self.wait_lines(match, 1, timeout, start)[0]

    def assert_no_line(self, match, seconds, start=0):
        """Watches the stream for `seconds`: no line from index start on may match.
        Returns the last line seen by then, if any (a point to read up to)."""
        deadline = time.monotonic() + seconds
        with self._cond:
            while True:
                bad = [line for line in self._lines[start:] if matches(match, line.text)]
                if bad:
                    raise AssertionError("miner %s: std%s showed %r\n%s" % (
                        self.miner.pid, self.name, bad[0], self.miner.describe()))
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed:
                    return self._lines[-1] if self._lines else None
                self._cond.wait(min(remaining, 0.5))

    def wait_closed(self, timeout):
        with self._cond:
            if not self._cond.wait_for(lambda: self.closed, timeout):
                raise AssertionError("std%s still open after %ss\n%s" % (self.name, timeout,
                                                                         self.miner.describe()))

    def tail(self, count):
        """The last lines, for describing a failure (never for a check)."""
        with self._cond:
            return self._lines[-count:], len(self._lines)


# Variables of the test's own environment that would change what the miner does:
# the worker name, a service manager to notify (a test run under systemd) and
# the status endpoint's token.
INHERITED = ("COMPUTERNAME", "HOSTNAME", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "QUENMAR_HTTP_TOKEN")


def miner_env(**overrides):
    """The test's environment without INHERITED, plus overrides."""
    env = {k: v for k, v in os.environ.items() if k not in INHERITED}
    env.update(overrides)
    return env


# Ports handed to a miner to listen on (--http, a pool it must find closed) come from
# below the kernel's ephemeral range, so that no outgoing connection of another test
# takes one between the test's choice and the miner's bind; a lock file held for the
# test process's life keeps two tests that run at once from choosing the same one.
_PORT_RANGE = range(20000, 32000)
_PORT_LOCKS = os.path.join("/tmp", "quenmar-test-ports")
_held_ports = {}


def free_port():
    """A loopback TCP port that nothing listens on now, that no other test process holds,
    and that the kernel never gives an outgoing connection."""
    import fcntl
    import random
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    for _ in range(2000):
        port = random.choice(_PORT_RANGE)
        if port in _held_ports:
            continue
        lock = os.open(os.path.join(_PORT_LOCKS, "%d.lock" % port), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(lock)
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                os.close(lock)
                continue
        _held_ports[port] = lock   # a descriptor, released when this process ends
        return port
    raise AssertionError("no free loopback port in %d..%d" % (_PORT_RANGE[0], _PORT_RANGE[-1]))


class Miner:
    """One quenmar-miner process; its streams are .out and .err.

    address_space limits the process's address space (bytes); out_limit makes
    standard output a reader that takes that many bytes, then goes away; wrapper
    is a command that ends by exec'ing the miner, its arguments appended (the
    PID is then the miner's); binary is the program to run instead of MINER
    (the bench scripts take its path as an option); stdin_pipe gives standard
    input as a pipe held open, that is not a terminal but never ends (otherwise
    it is /dev/null); out_held makes standard output a pipe that nobody reads
    until miner.out.start_reading(); closed_fds are standard descriptors (0, 1,
    2) the miner starts with closed, as after `>&-` (the harness's stream of a
    closed one ends at once).

    What the system says of the process (/proc) is read through a wait for the
    fact (wait_threads, wait_proc), never at a moment the test picked."""

    def __init__(self, args, env=None, address_space=None, out_limit=None, wrapper=(), binary=None,
                 stdin_pipe=False, out_held=False, closed_fds=()):
        self.args = list(wrapper) + [str(binary) if binary is not None else MINER] + list(args)

        def prepare():
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            for fd in closed_fds:
                os.close(fd)
        # Only to show line times in describe(): a wait is timed from a line the miner printed.
        self._started = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE if stdin_pipe else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env if env is not None else miner_env(),
                                     preexec_fn=prepare if address_space is not None or closed_fds else None)
        self.pid = self.proc.pid
        self.out = OutputStream(self, "out", self.proc.stdout, out_limit, held=out_held)
        self.err = OutputStream(self, "err", self.proc.stderr)

    @property
    def returncode(self):
        return self.proc.poll()

    def alive(self):
        return self.proc.poll() is None

    def describe(self, tail=25):
        parts = ["exit status: %s" % self.proc.poll()]
        for stream in (self.out, self.err):
            lines, total = stream.tail(tail)
            parts.append("--- std%s (%d lines, last %d):" % (stream.name, total, tail))
            for line in lines:
                text = line.text if len(line.text) < 300 else line.text[:300] + "...(%d characters)" % len(line.text)
                parts.append("  %7.2fs %r" % (line.time - self._started, text))
        return "\n".join(parts)

    # ----- what the system says about the process
    def status_field_kib(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError("%s not in /proc/%d/status" % (field, self.pid))

    def rss(self):
        """Resident memory in bytes (VmRSS)."""
        return self.status_field_kib("VmRSS") * 1024

    def peak_rss(self):
        """The highest resident memory in bytes since the start or the last reset_peak_rss()
        (VmHWM): exact, where sampling VmRSS can miss a short peak."""
        return self.status_field_kib("VmHWM") * 1024

    def reset_peak_rss(self):
        """Sets the peak back to the memory resident now (Linux's clear_refs 5)."""
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fds(self):
        base = "/proc/%d/fd" % self.pid
        found = {}
        for name in os.listdir(base):
            try:
                found[int(name)] = os.readlink(os.path.join(base, name))
            except OSError:
                pass
        return found

    def thread_count(self):
        return len(os.listdir("/proc/%d/task" % self.pid))

    def wait_proc(self, read, predicate, what, timeout=T_QUICK):
        """Reads read() (one of this class's /proc readers) until predicate(value) holds;
        returns that value. A fact of /proc (a thread named, a descriptor closed) comes
        some time after what caused it: reading it once would race."""
        deadline = time.monotonic() + timeout
        while True:
            value = read()
            if predicate(value):
                return value
            if time.monotonic() > deadline or not self.alive():
                raise AssertionError("miner %s never showed %s within %ss; last: %r\n%s" % (
                    self.pid, what, timeout, value, self.describe()))
            time.sleep(0.1)

    def wait_threads(self, predicate, what, timeout=T_QUICK):
        """{thread name: [thread ids]} once predicate holds for it."""
        return self.wait_proc(self._thread_names, predicate, what, timeout)

    def _thread_names(self):
        """{name: [thread ids]}, from /proc; a thread that ends meanwhile is left out."""
        names = {}
        for tid in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.pid, tid)) as f:
                    names.setdefault(f.read().strip(), []).append(int(tid))
            except FileNotFoundError:
                pass
        return names

    def threads_writing_pipes(self):
        """Names of the threads asleep in the kernel's write to a full pipe (a console
        that nobody reads); a thread that ends meanwhile is left out."""
        names = []
        for tid in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/wchan" % (self.pid, tid)) as f:
                    if "pipe_write" not in f.read():
                        continue
                with open("/proc/%d/task/%s/comm" % (self.pid, tid)) as f:
                    names.append(f.read().strip())
            except FileNotFoundError:
                pass
        return names

    def wait_pipe_writer(self, timeout):
        """Waits until a thread of the miner is stuck writing to a full pipe; its name."""
        deadline = time.monotonic() + timeout
        while True:
            names = self.threads_writing_pipes()
            if names:
                return names[0]
            if time.monotonic() > deadline:
                raise AssertionError("no thread of miner %d waits on a full pipe after %ss\n%s" % (
                    self.pid, timeout, self.describe()))
            time.sleep(0.05)

    def unexpected_stderr(self, until=None):
        """Standard error lines that are neither "[!!] " reports nor fallback notices
        (up to the line until of standard error, or all once the miner has ended)."""
        return [text for text in self.err.texts(until=until)
                if not text.startswith(ERROR_TAG + " ") and not text.startswith(FALLBACK_TAG + " ")]

    # ----- ending
    def wait_exit(self, timeout=T_QUICK):
        """Waits for the process to end and for the rest of its output; its status."""
        code = self.proc.wait(timeout)
        self.out.join(timeout)
        self.err.join(timeout)
        return code

    def stop(self):
        """Ends the process by its PID (idempotent) and collects the rest of its output.
        SIGTERM first: the miner writes every line it had queued before it dies, so the
        streams then hold every line printed before the stop. SIGKILL if it has not ended
        within T_STOP (a miner still starting takes its signals once its signals thread
        runs)."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                os.kill(self.pid, signal.SIGCONT)   # a stopped miner takes it too
            except ProcessLookupError:
                pass
        self.out.start_reading()   # an unread standard output is drained to its end
        try:
            try:
                self.proc.wait(T_STOP)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(30)
        finally:
            self.out.join(10)
            self.err.join(10)
            for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if pipe is None:
                    continue
                try:
                    pipe.close()
                except OSError:
                    pass


PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
WAIT_ALL = 0x40000000   # __WALL: waitpid on a thread of another process


def freeze_thread(testcase, tid):
    """Stops one thread of another process (ptrace's group-stop of that thread alone) and
    returns the function that lets it run again (idempotent; also run at the test's end).
    The rest of the process runs on. Skips the test where ptrace is refused."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
        raise unittest.SkipTest("ptrace refused here (errno %d): cannot stop one thread" % ctypes.get_errno())
    libc.ptrace(PTRACE_INTERRUPT, tid, None, None)
    os.waitpid(tid, WAIT_ALL)

    def thaw():
        libc.ptrace(PTRACE_DETACH, tid, None, None)
    testcase.addCleanup(thaw)
    return thaw


def start_miner(testcase, args, env=None, **options):
    """A Miner that the test stops when it ends (options: see Miner)."""
    miner = Miner(args, env, **options)
    testcase.addCleanup(miner.stop)
    log("started miner pid %d: %s" % (miner.pid, " ".join(miner.args)))
    return miner


def run_miner(testcase, args, timeout, env=None, **options):
    """Runs the miner to its end (killed by PID after timeout seconds); the Miner,
    with its status in .returncode and its whole output in .out and .err."""
    miner = start_miner(testcase, args, env, **options)
    miner.wait_exit(timeout)
    return miner


def refusing_address(testcase):
    """An address whose connections are refused: bound, not listening."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    testcase.addCleanup(sock.close)
    return "127.0.0.1:%d" % sock.getsockname()[1]


def get_json(url, timeout=10.0):
    """The JSON document at url (the miner's --http endpoint)."""
    import urllib.request
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return json.loads(answer.read().decode("utf-8"))


def pool_args(address, threads=1, worker=None, *extra):
    args = ["--pool", address, "--threads", str(threads), "--light"]
    if worker is not None:
        args += ["--worker", worker]
    return args + list(extra)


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


# ---------------------------------------------------------------- the miner in a terminal (tmux)

def process_state(pid):
    """The state letter of a process (R, S, T for stopped, Z...), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def wait_state(pid, states, timeout, what):
    """Waits until the process's state is one of states (None: gone); returns it."""
    deadline = time.monotonic() + timeout
    while True:
        state = process_state(pid)
        if state in states:
            return state
        if time.monotonic() > deadline:
            raise AssertionError("process %d %s: state %r after %ss" % (pid, what, state, timeout))
        time.sleep(0.05)


ENDED = (None, "Z", "X")    # states of a process that has ended
STOPPED = ("T",)
RUNNING = ("R", "S", "D")


class Terminal:
    """A real terminal with a shell that does job control: a tmux server of its own
    (socket -L <name>), one session whose pane runs `shell` in a folder of its own.
    The test types into it (type_line, keys), reads the pane's terminal modes
    (modes, in_key_mode) and its screen (wait_screen). Cleanup kills the server
    (kill-server, then by its PID) and the miner the pane started."""

    _names = iter(range(1, 1 << 30))

    def __init__(self, test, shell, width=250, height=60):
        self.test = test
        self.socket = "quenmar-%d-%d" % (os.getpid(), next(Terminal._names))
        self.folder = tempfile.mkdtemp(prefix="quenmar-tmux-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.env = miner_env(HOME=self.folder, PS1="$ ", TERM="screen")
        self.env.pop("TMUX", None)
        self._tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                   "-c", self.folder, shell)
        self.server_pid = int(self._tmux("display-message", "-p", "-t", "t", "#{pid}"))
        self.socket_path = self._tmux("display-message", "-p", "-t", "t", "#{socket_path}")
        test.addCleanup(self.close)
        self.tty = self._tmux("display-message", "-p", "-t", "t", "#{pane_tty}")
        self.miner_pid = None

    def _tmux(self, *args):
        done = subprocess.run(["tmux", "-L", self.socket] + list(args), env=self.env, capture_output=True,
                              timeout=T_QUICK, text=True)
        if done.returncode != 0:
            raise AssertionError("tmux %s: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout.strip()

    # ----- typing
    def type_line(self, text):
        """Types text and Enter at the shell."""
        self._tmux("send-keys", "-t", "t", "-l", text)
        self._tmux("send-keys", "-t", "t", "Enter")

    def keys(self, *keys):
        """Presses keys, named as tmux names them ("C-z", "s")."""
        self._tmux("send-keys", "-t", "t", *keys)

    def start_miner(self, args, limits=()):
        """Starts the miner in the foreground of the shell (no core file); its PID.
        limits: further ulimit arguments for the miner ("-v 2097152")."""
        pid_file = os.path.join(self.folder, "miner.pid")
        command = " ".join([MINER] + [str(arg) for arg in args])
        ulimits = "".join("ulimit %s; " % limit for limit in ("-c 0",) + tuple(limits))
        self.type_line("sh -c '%secho $$ > %s; exec %s'" % (ulimits, pid_file, command))
        deadline = time.monotonic() + T_START
        while True:
            try:
                with open(pid_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    break
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the miner did not start in the terminal:\n" + self.screen())
            time.sleep(0.05)
        self.miner_pid = int(text)
        self.test.addCleanup(self._kill_miner)
        log("started miner pid %d in tmux %s: %s" % (self.miner_pid, self.socket, command))
        return self.miner_pid

    # ----- looking at it
    def modes(self):
        """The pane terminal's modes, as termios.tcgetattr gives them."""
        fd = os.open(self.tty, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def echoes(self):
        """The terminal is in line mode with echo, as a shell leaves it."""
        return self.modes()[3] & (termios.ICANON | termios.ECHO) == termios.ICANON | termios.ECHO

    def in_key_mode(self):
        """Neither line mode nor echo: the miner's keys mode."""
        return self.modes()[3] & (termios.ICANON | termios.ECHO) == 0

    def wait_modes(self, check, what, timeout=T_QUICK):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise AssertionError("terminal %s: not %s after %ss; screen:\n%s" % (
                    self.socket, what, timeout, self.screen()))
            time.sleep(0.05)

    def screen(self):
        """The pane's text, its history included, wrapped lines joined."""
        return self._tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "t")

    def wait_screen(self, match, timeout=T_QUICK):
        """Waits until a line of the pane matches; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.screen().split("\n"):
                if matches(match, line.rstrip()):
                    return line.rstrip()
            if time.monotonic() > deadline:
                raise AssertionError("terminal %s: no line %r within %ss; screen:\n%s" % (
                    self.socket, getattr(match, "pattern", match), timeout, self.screen()))
            time.sleep(0.1)

    # ----- ending
    def kill_session(self):
        """Closes the terminal, as closing its window does: the pane's pty goes away."""
        self._tmux("kill-session", "-t", "t")

    def _kill_miner(self):
        if self.miner_pid is not None and process_state(self.miner_pid) not in ENDED:
            os.kill(self.miner_pid, signal.SIGKILL)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.env, capture_output=True,
                       timeout=T_QUICK)
        try:
            wait_state(self.server_pid, ENDED, T_QUICK, "ended by kill-server")
        except AssertionError:
            os.kill(self.server_pid, signal.SIGKILL)
        try:
            os.unlink(self.socket_path)
        except FileNotFoundError:
            pass


# ---------------------------------------------------------------- the pool side: the test pool

class PoolEvents:
    """The test pool's log, with the arrival time of each entry: "connect #N ..." is
    logged when a connection is accepted, before anything is read from it."""

    def __init__(self):
        self._lock = threading.Lock()
        self.events = []

    def __call__(self, text):
        with self._lock:
            self.events.append((time.monotonic(), text))

    def connects(self):
        """The Moments at which the pool accepted a connection, in order."""
        with self._lock:
            return [Moment(t, text) for t, text in self.events if text.startswith("connect ")]


def start_pool(testcase, **kwargs):
    pool = testpool.TestPool(**kwargs).start()
    testcase.addCleanup(pool.stop)
    return pool


def address_of(pool):
    return "127.0.0.1:%d" % pool.port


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


def gap_bounds(seconds):
    """The harness's one margin for a wait of `seconds` seen from outside on a loaded
    machine: (shortest, longest) gap that still counts as that wait."""
    return seconds * 0.75 - 0.3, seconds * 1.5 + 3.0


def _moment_time(moment, what):
    if isinstance(moment, (Line, Moment)):
        return moment.time
    raise HarnessMisuse("%s: a gap is measured between Lines the miner printed or Moments the pool saw, "
                        "not from %r" % (what, moment))


def assert_gap(testcase, earlier, later, seconds, what):
    """The time between two observed events (Line or Moment: arrival times of lines or
    connections) fits a wait of `seconds`, with the harness's margin (gap_bounds)."""
    gap = _moment_time(later, what) - _moment_time(earlier, what)
    low, high = gap_bounds(seconds)
    testcase.assertTrue(low <= gap <= high, "%s: %.2fs apart, expected about %ss (%.2f..%.2f)" % (
        what, gap, seconds, low, high))


# ---------------------------------------------------------------- the pool side: the wire

NONCE_RE = re.compile(r"[0-9a-f]{8}")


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


# ---------------------------------------------------------------- the pool side: scripted connections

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
        self.accepted = []      # (Moment, socket)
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
            now = Moment(time.monotonic(), "connection accepted")
            with self._cond:
                self.accepted.append((now, sock))
                self._cond.notify_all()

    def accept_raw(self, timeout=CONNECT_DEADLINE):
        """Next connection in order: (socket, accept Moment)."""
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
        """Next connection wrapped in a testpool PoolConnection (scripted mode); the
        Moment it was accepted is in .accepted_at."""
        sock, t = self.accept_raw(timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = testpool.PoolConnection(sock, None, serve=False, keep_lines=True)
        conn.accepted_at = t
        self.connections.append(conn)
        return conn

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


_fences = iter(range(1, 1 << 30))


def fence(miner, conn, start=0, timeout=T_QUICK):
    """Sends the miner two lines it answers on the console, a pool message (a line on
    standard output) and a job it must refuse (a line on standard error), and waits
    for both answers: (out Line, err Line). The miner's connection handles its lines
    in order, so whatever it printed for the lines sent before has come by these two:
    read up to them (until=). Each fence's texts are its own (the refused header's
    odd length counts the fences)."""
    n = next(_fences)
    odd = 5001 + 2 * n
    conn.send_line(json.dumps({"type": "job", "job_id": "fence-%d" % n, "header_template": "0" * odd}))
    conn.send_line(json.dumps({"type": "error", "message": "fence %d" % n}))
    said = miner.out.wait_line(POOL_SAYS.format("fence %d" % n), timeout, start=start)
    refused = miner.err.wait_line(JOB_REJECTED.format(ODD_HEX_LENGTH.format(odd)), timeout)
    return said, refused


def read_login(test, conn, timeout=30.0):
    line = conn.read_line(timeout)
    test.assertIsNotNone(line, "connection ended before the login")
    msg = json.loads(line)
    test.assertEqual(msg.get("method"), "login", line)
    test.assertEqual(msg["params"].get("worker"), "hostile", line)
    return msg


class Flooder(threading.Thread):
    """Writes `total` bytes without a line feed on sock, without changing the socket's
    blocking mode (the test pool's reader thread shares it). Stops at an error or
    after `stall` seconds without progress."""

    def __init__(self, sock, total, prefix=b'{"type":"job","job_id":"', stall=45.0):
        super().__init__(daemon=True, name="flooder")
        self.sock, self.total, self.prefix, self.stall = sock, total, prefix, stall
        self.sent = 0
        self.error = None
        self.done = threading.Event()

    def run(self):
        chunk = b"a" * 65536
        pending = self.prefix
        last_progress = time.monotonic()
        try:
            while self.sent < self.total:
                if not pending:
                    pending = chunk[:min(len(chunk), self.total - self.sent)]
                _, writable, _ = select.select([], [self.sock], [], 0.5)
                if not writable:
                    if time.monotonic() - last_progress > self.stall:
                        self.error = "stalled"
                        break
                    continue
                try:
                    n = self.sock.send(pending, socket.MSG_DONTWAIT | socket.MSG_NOSIGNAL)
                except BlockingIOError:
                    continue
                self.sent += n
                pending = pending[n:]
                last_progress = time.monotonic()
        except (OSError, ValueError) as exc:
            self.error = repr(exc)
        finally:
            self.done.set()


# ---------------------------------------------------------------- the hostile-pool tests

class HostileCase(unittest.TestCase):
    """Base class of the hostile-pool tests: a miner (worker "hostile") on a Listener,
    and the bookkeeping of the jobs the miner must refuse (rejected_ids)."""

    light = True
    threads = 1
    rcvbuf = None
    extra_args = ()   # further options of the miner
    tls = False       # the same scenario over TLS: the Listener behind a TLS front (tls_support)
    close_notify = True   # over TLS: the front ends its side of an orderly close with close_notify

    def setUp(self):
        if not os.access(MINER, os.X_OK):
            raise unittest.SkipTest("QUENMAR_MINER is not an executable: %r" % MINER)
        self.t0 = time.monotonic()
        self.rejected_ids = set()   # job_ids sent in jobs that the miner must refuse
        self.listener = Listener(self, rcvbuf=self.rcvbuf)
        pool = "127.0.0.1:%d" % self.listener.port
        if self.tls:
            import tls_support
            front = tls_support.start_front(self, self.listener.port, close_notify=self.close_notify)
            pool = "tls://localhost:%d" % front.port
            self.extra_args = ("--tls-ca", tls_support.certificates().path("ca")) + tuple(self.extra_args)
        args = ["--pool", pool, "--worker", "hostile",
                "--address", "qnm1hostiletest", "--threads", str(self.threads)]
        if self.light:
            args.append("--light")
        self.miner = start_miner(self, args + list(self.extra_args))
        # The first line of a context build in this mode.
        self.seed_start = SEED_START_LIGHT if self.light else SEED_START_FULL
        self.addCleanup(self._report_time)

    def _report_time(self):
        log("%s took %.1fs" % (self.id(), time.monotonic() - self.t0))

    def assertAlive(self):
        if not self.miner.alive():
            # Gone: its standard error ends, and can be read whole, once collected.
            self.miner.stop()
            self.fail("the miner ended with status %r; stderr tail: %r"
                      % (self.miner.returncode, self.miner.err.texts()[-10:]))

    def assert_clean_finish(self, connections=None, closes=None, builds=None, since=0,
                            all_shares_valid=False):
        """The checks that end every scenario: the miner is still running, and is then
        stopped, so that everything it printed can be read; no share was ever submitted
        for a job the miner had to refuse, and standard error holds only "[!!] "
        reports and fallback notices. Optionally also: the connections accepted in all,
        the close lines printed in all, the context builds (a start and a ready line
        each) from stdout line index `since` on, and that every share the pool checked
        was valid."""
        self.assertAlive()
        self.miner.stop()
        out = self.miner.out
        if builds is not None:
            self.assertEqual(out.count(self.seed_start, since), builds, "context builds")
            self.assertEqual(out.count(SEED_READY_RE, since), builds, "contexts ready")
        if closes is not None:
            self.assertEqual(out.count(CLOSED), closes, "orderly closes")
        if all_shares_valid:
            bad = [s for conn in self.listener.connections for s in conn.shares if not s.valid]
            self.assertEqual(bad, [], "shares the pool found invalid")
        if connections is not None:
            self.assertEqual(len(self.listener.accepted), connections, "connections accepted")
        for conn in self.listener.connections:
            bad = set(submitted_job_ids(conn)) & self.rejected_ids
            self.assertFalse(bad, "shares submitted for rejected jobs: %r" % [b[:40] + "…" for b in bad])
        self.assertEqual(self.miner.unexpected_stderr(), [], "unexpected text on the miner's standard error")

    def wait_retry_line(self, text, delay, start=0, timeout=END_DEADLINE):
        """Waits for the retry line of text and delay on stderr; returns the Line."""
        return self.miner.err.wait_line(RETRY.format(text, delay), timeout, start=start)

    def wait_close_line(self, start=0, timeout=END_DEADLINE):
        """Waits for the orderly-close line on stdout; returns the Line."""
        return self.miner.out.wait_line(CLOSED, timeout, start=start)

    def accept_after(self, ended, wait, timeout=CONNECT_DEADLINE):
        """Accepts the next connection and checks that it came no sooner than `wait`
        seconds after the end Line `ended`."""
        conn = self.listener.accept(timeout)
        gap = conn.accepted_at.time - _moment_time(ended, "accept_after")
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
        self.miner.out.wait_line(LOGIN_ACCEPTED_RE, 30, start=out_mark)
        if expect_seed_lines is not None:
            said, _ = fence(self.miner, conn, start=out_mark)
            self.assertEqual(self.miner.out.count(self.seed_start, out_mark, until=said), expect_seed_lines)
            self.assertEqual(self.miner.out.count(SEED_READY_RE, out_mark, until=said), expect_seed_lines)
        self.assertAlive()
        return job
