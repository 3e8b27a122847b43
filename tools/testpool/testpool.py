#!/usr/bin/env python3
"""Loopback share-checking pool for quenmar-miner's end-to-end tests.

Run by hand (see --help) or import it:

    pool = TestPool(serve=True).start()        # answers login, sends jobs, checks shares
    conn = pool.accept(timeout=10)
    shares = conn.wait_shares(3, timeout=30)
    pool.stop()

With serve=False the test drives each connection itself via read_line(),
send_job(), send_line() and friends. Shares are checked with the system
RandomX library in light mode, independently of the miner's own code.
"""

import argparse
import collections
import hashlib
import itertools
import json
import os
import queue
import re
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from randomx_ctypes import randomx_hash  # noqa: E402

DEFAULT_SEED = hashlib.sha256(b"orvex testpool seed").digest()
DEFAULT_TARGET = bytes([0x1F]) + b"\xff" * 31   # about one hash in eight passes
NONCE_OFFSET = 76
NONCE_RE = re.compile(r"[0-9a-f]{8}")
MAX_LINE = 1 << 20
OMIT = object()   # in send_job(extra_fields=...): drop that field from the message

R_UNKNOWN_JOB = "job sconosciuto"
R_MALFORMED = "nonce malformato"
R_DUPLICATE = "share duplicata"
R_ABOVE_TARGET = "hash sopra il target"


def _bytes(value):
    return bytes.fromhex(value) if isinstance(value, str) else bytes(value)


def compact(obj):
    """The canonical miner-side encoding: compact JSON with sorted keys."""
    return json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def key_from_seed(seed, seed_field="seed_hash"):
    # seed_hash travels in display order, so the key is its bytes reversed.
    seed = _bytes(seed)
    return seed[::-1] if seed_field == "seed_hash" else seed


class Job:
    """A job as sent to the miner, with everything needed to check shares."""

    def __init__(self, job_id, header, target, seed, seed_field="seed_hash",
                 height=0, clean_jobs=True, nonce_offset=None):
        self.job_id = job_id
        self.header = _bytes(header)
        self.target = _bytes(target)
        self.seed = _bytes(seed)
        self.seed_field = seed_field
        self.height = height
        self.clean_jobs = clean_jobs
        self.nonce_offset = nonce_offset  # only sent when not None; checks always use 76
        self.key = key_from_seed(self.seed, seed_field)

    def to_message(self, extra_fields=None):
        msg = {"type": "job", "job_id": self.job_id, "header_template": self.header.hex(),
               "share_target": self.target.hex(), self.seed_field: self.seed.hex(),
               "height": self.height, "clean_jobs": self.clean_jobs}
        if self.nonce_offset is not None:
            msg["nonce_offset"] = self.nonce_offset
        for name, value in (extra_fields or {}).items():
            if value is OMIT:
                msg.pop(name, None)
            else:
                msg[name] = value
        return msg

    def __repr__(self):
        return "Job(%s, height=%d, %s=%s)" % (self.job_id, self.height, self.seed_field,
                                              self.seed.hex()[:16])


def share_hash(job, nonce):
    """RandomX hash (as returned by the library) of job's header with nonce (int)."""
    blob = bytearray(job.header)
    blob[NONCE_OFFSET:NONCE_OFFSET + 4] = struct.pack("<I", nonce)
    return randomx_hash(job.key, bytes(blob))


def meets_target(job, hash_bytes):
    return hash_bytes[::-1] <= job.target


def verify_share(job, nonce_text):
    """Checks one submitted nonce against job: (ok, None) or (False, reason)."""
    if not isinstance(nonce_text, str) or not NONCE_RE.fullmatch(nonce_text):
        return False, R_MALFORMED
    if meets_target(job, share_hash(job, int(nonce_text, 16))):
        return True, None
    return False, R_ABOVE_TARGET


def find_nonce(job, start=0, valid=True, limit=10000):
    """First nonce >= start whose share is valid (or invalid); for building test shares."""
    for nonce in range(start, start + limit):
        if meets_target(job, share_hash(job, nonce)) == valid:
            return nonce
    raise RuntimeError("no suitable nonce in %d tries" % limit)


Share = collections.namedtuple("Share", "job_id nonce valid reason")


class PoolConnection:
    """One miner connection. A reader thread collects lines; in serve mode it also
    answers login, checks and acks shares, and records stats."""

    _ids = itertools.count(1)
    _job_ids = itertools.count(1)     # only for connections without a pool
    _heights = itertools.count(1000)

    def __init__(self, sock, pool=None, serve=False, keep_lines=True, log=None):
        self.sock = sock
        self.pool = pool
        self.peer = "%s:%d" % sock.getpeername()[:2]
        self.name = "#%d %s" % (next(PoolConnection._ids), self.peer)
        self.keep_lines = keep_lines
        self.log = log or (lambda text: None)
        self.lines_received = []
        self.line_times = []        # time.monotonic() at which each of lines_received arrived
        self.shares = []
        self.stats = []
        self.logins = []
        self.jobs = {}
        self.accepted = self.rejected = 0
        self.eof = False
        self._inbox = collections.deque()
        self._submitted = set()
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._stop = threading.Event()
        self._serve = serve
        self._send_jobs = serve
        self.log("connect %s" % self.name)   # before the reader can log anything
        self._reader = threading.Thread(target=self._read_loop, name="conn " + self.name,
                                        daemon=True)
        self._reader.start()

    # ----- sending
    def send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    def send_line(self, line):
        self.send_raw((line.encode() if isinstance(line, str) else bytes(line)) + b"\n")

    def send_json(self, obj):
        self.send_line(json.dumps(obj, separators=(",", ":")))

    def send_message(self, type_, **fields):
        """E.g. send_message("pool_suspended", message="manutenzione")."""
        self.send_json(dict(type=type_, **fields))

    def send_login_result(self, extranonce=None):
        self.send_message("login_result", extranonce=extranonce or os.urandom(2).hex())

    def send_ack(self, accepted, reason=None):
        if accepted:
            self.send_message("ack", status="accepted")
        else:
            self.send_message("ack", status="rejected", reason=reason)

    def send_job(self, seed=None, seed_field=None, job_id=None, header=None, target=None,
                 height=None, clean_jobs=True, nonce_offset=None, extra_fields=None):
        """Sends a job (fresh id, random header, pool defaults) and returns it."""
        if self.pool is not None:
            auto_id, auto_height, auto_seed = self.pool.next_job()
            seed_field = seed_field or self.pool.seed_field
            target = self.pool.target if target is None else target
        else:
            auto_id, auto_height, auto_seed = ("j%d" % next(PoolConnection._job_ids),
                                               next(PoolConnection._heights), DEFAULT_SEED)
        job = Job(job_id or auto_id, os.urandom(80) if header is None else header,
                  DEFAULT_TARGET if target is None else target,
                  auto_seed if seed is None else seed, seed_field or "seed_hash",
                  auto_height if height is None else height, clean_jobs, nonce_offset)
        with self._cond:
            self.jobs[job.job_id] = job
        self.send_json(job.to_message(extra_fields))
        self.log("job %s: %s height=%d %s=%s target=%s" % (
            self.name, job.job_id, job.height, job.seed_field, job.seed.hex(),
            job.target.hex()))
        return job

    # ----- receiving
    def read_line(self, timeout=10.0):
        """Next unread line (bytes, no LF); None at EOF; TimeoutError if none arrives."""
        with self._cond:
            if not self._cond.wait_for(lambda: self._inbox or self.eof, timeout):
                raise TimeoutError("no line from %s within %ss" % (self.name, timeout))
            return self._inbox.popleft() if self._inbox else None

    def read_json(self, timeout=10.0):
        line = self.read_line(timeout)
        return None if line is None else json.loads(line)

    def wait_shares(self, count, timeout=30.0):
        """Waits until at least count shares were checked (serve mode); returns them all."""
        return self._wait_list(self.shares, count, timeout, "shares")

    def wait_stats(self, count, timeout=30.0):
        return self._wait_list(self.stats, count, timeout, "stat lines")

    def _wait_list(self, items, count, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: len(items) >= count or self.eof, timeout) \
                    or len(items) < count:
                raise TimeoutError("%s: %d of %d %s" % (self.name, len(items), count, what))
            return list(items)

    def wait_closed(self, timeout=10.0):
        """True once the miner has closed (or the connection is otherwise over)."""
        with self._cond:
            return self._cond.wait_for(lambda: self.eof, timeout)

    # ----- automatic mode
    def serve_shares(self, send_jobs=False):
        """From now on answer login, check and ack submits, record stats.
        With send_jobs, a login also starts the pool's job schedule."""
        self._send_jobs = send_jobs
        self._serve = True

    def start_jobs(self, interval=None):
        """Sends a job now, then every interval seconds (pool's --job-interval)."""
        if interval is None:
            interval = self.pool.job_interval if self.pool else 0
        self.send_job()
        if interval > 0:
            threading.Thread(target=self._job_loop, args=(interval,), daemon=True,
                             name="jobs " + self.name).start()

    def _job_loop(self, interval):
        while not self._stop.wait(interval) and not self.eof:
            try:
                self.send_job()
            except OSError:
                return

    def _handle(self, line):
        try:
            msg = json.loads(line.decode("utf-8"))
            method, params = msg["method"], msg.get("params", {})
        except (ValueError, KeyError, TypeError, AttributeError):
            self.log("bad line %s: %r" % (self.name, line))
            return
        if line.decode("utf-8") != compact(msg):
            self.log("note %s: line is not compact sorted JSON: %r" % (self.name, line))
        if method == "login":
            self.logins.append(params)
            self.log("login %s: %s" % (self.name, compact(params)))
            self.send_login_result()
            if self._send_jobs and len(self.logins) == 1:
                self.start_jobs()
        elif method == "submit":
            self._check_submit(params if isinstance(params, dict) else {})
        elif method == "stat":
            with self._cond:
                self.stats.append(params)
                self._cond.notify_all()
            self.log("stat %s: %s" % (self.name, compact(params)))
            names = ("accettati", "hashrate", "inviati")
            if not isinstance(params, dict) or sorted(params) != sorted(names) or not all(
                    type(params[n]) is int and params[n] >= 0 for n in names):
                self.log("note %s: stat params are not three unsigned integers" % self.name)
        else:
            self.log("unknown method %s: %r" % (self.name, line))

    def _check_submit(self, params):
        job_id, nonce = params.get("job_id"), params.get("nonce")
        with self._cond:
            job = self.jobs.get(job_id) if isinstance(job_id, str) else None
        key = (job_id, nonce) if isinstance(nonce, str) else None
        if job is None:
            ok, reason = False, R_UNKNOWN_JOB
        elif key is None or not NONCE_RE.fullmatch(nonce):
            ok, reason = False, R_MALFORMED
        elif key in self._submitted:
            ok, reason = False, R_DUPLICATE
        else:
            self._submitted.add(key)
            ok, reason = verify_share(job, nonce)
        with self._cond:
            self.shares.append(Share(job_id, nonce, ok, reason))
            if ok:
                self.accepted += 1
            else:
                self.rejected += 1
            self._cond.notify_all()
        self.log("share %s: job=%s nonce=%s %s" % (self.name, job_id, nonce,
                                                    "accepted" if ok else "rejected: " + reason))
        try:
            self.send_ack(ok, reason)
        except OSError:
            pass

    def _read_loop(self):
        buf = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                now = time.monotonic()
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if self.keep_lines:
                        with self._cond:
                            self.lines_received.append(line)
                            self.line_times.append(now)
                            self._inbox.append(line)
                            self._cond.notify_all()
                    if self._serve:
                        self._handle(line)
                if len(buf) > MAX_LINE:
                    self.log("line too long %s, closing" % self.name)
                    break
        except OSError:
            pass
        finally:
            self._stop.set()
            with self._cond:
                self.eof = True
                self._cond.notify_all()
            self.log("disconnect %s: accepted=%d rejected=%d stats=%d" % (
                self.name, self.accepted, self.rejected, len(self.stats)))
            if self.pool is not None:
                self.pool._connection_ended(self)

    # ----- closing
    def close(self):
        """Orderly close (FIN)."""
        self._finish(socket.SHUT_RDWR)

    def reset(self):
        """Abortive close: SO_LINGER 0 makes close() send RST."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self._finish(socket.SHUT_RD)   # SHUT_RD wakes the reader without sending a FIN

    def _finish(self, how):
        self._stop.set()
        try:
            self.sock.shutdown(how)
        except OSError:
            pass
        if threading.current_thread() is not self._reader:
            self._reader.join(5)
        self.sock.close()


class TestPool:
    """Listening socket plus accept thread; accept() hands out PoolConnections."""

    __test__ = False   # not a pytest test class despite the name

    def __init__(self, host="127.0.0.1", port=0, target=DEFAULT_TARGET, seeds=None,
                 seed_field="seed_hash", job_interval=30.0, jobs_per_seed=None,
                 close_after=None, serve=False, keep_lines=True, start_height=1000, log=None):
        self.host, self.port = host, port
        self.target = _bytes(target)
        self.seeds = [_bytes(s) for s in (seeds or [DEFAULT_SEED])]
        self.seed_field = seed_field
        self.job_interval = job_interval
        self.jobs_per_seed = jobs_per_seed
        self.close_after = close_after
        self.serve = serve
        self.keep_lines = keep_lines
        self.log = log or (lambda text: None)
        self.connections = []
        self.ended = 0
        self._accepted = queue.Queue()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._jobs_made = 0
        self._height = start_height
        self._listener = None
        self._running = False

    def next_job(self):
        """(job_id, height, seed) for the next job; the seed moves on every jobs_per_seed."""
        with self._lock:
            self._jobs_made += 1
            self._height += 1
            n = self._jobs_made
            index = (n - 1) // self.jobs_per_seed if self.jobs_per_seed else 0
            if len(self.seeds) > 1:
                seed = self.seeds[index % len(self.seeds)]
            else:
                while len(self.seeds) <= index:   # one seed given: derive a chain
                    self.seeds.append(hashlib.sha256(self.seeds[-1]).digest())
                seed = self.seeds[index]
            return "j%d" % n, self._height, seed

    def bind(self):
        """Binds and listens (sets .port) without accepting yet."""
        self._listener = socket.create_server((self.host, self.port))
        self._listener.settimeout(0.2)   # lets stop() end the accept loop promptly
        self.port = self._listener.getsockname()[1]
        return self

    def start(self):
        if self._listener is None:
            self.bind()
        self._running = True
        threading.Thread(target=self._accept_loop, name="testpool accept", daemon=True).start()
        return self

    def _accept_loop(self):
        while self._running:
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = PoolConnection(sock, self, serve=self.serve, keep_lines=self.keep_lines,
                                  log=self.log)
            with self._lock:
                self.connections.append(conn)
            if self.close_after:
                timer = threading.Timer(self.close_after, self._close_after, args=(conn,))
                timer.daemon = True
                timer.start()
            self._accepted.put(conn)

    def _close_after(self, conn):
        if not conn.eof:
            self.log("closing %s after %ss" % (conn.name, self.close_after))
            conn.close()

    def _connection_ended(self, conn):
        with self._changed:
            self.ended += 1
            self._changed.notify_all()

    def accept(self, timeout=10.0):
        """Next new connection; TimeoutError if none arrives in time."""
        try:
            return self._accepted.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no connection within %ss" % timeout) from None

    def wait_ended(self, count, timeout=None):
        """True once count connections have ended."""
        with self._changed:
            return self._changed.wait_for(lambda: self.ended >= count, timeout)

    def stop(self):
        self._running = False
        if self._listener is not None:
            self._listener.close()
        with self._lock:
            conns = list(self.connections)
        for conn in conns:
            conn.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Loopback share-checking pool for quenmar-miner.")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 = any free port")
    ap.add_argument("--target", default=DEFAULT_TARGET.hex(), help="share target, 64 hex digits")
    ap.add_argument("--job-interval", type=float, default=30.0,
                    help="seconds between jobs (0 = only the first)")
    ap.add_argument("--jobs-per-seed", type=int, default=None,
                    help="change the seed after this many jobs")
    ap.add_argument("--seed", action="append", default=None,
                    help="seed as hex (repeatable); used in turn")
    ap.add_argument("--seed-key", action="store_true",
                    help='send "seed_key" (key = bytes as sent) instead of "seed_hash"')
    ap.add_argument("--close-after", type=float, default=None,
                    help="close each connection after this many seconds")
    ap.add_argument("--max-connections", type=int, default=None,
                    help="exit after this many connections have ended")
    args = ap.parse_args(argv)
    try:
        target = bytes.fromhex(args.target)
        seeds = [bytes.fromhex(s) for s in args.seed] if args.seed else None
    except ValueError as exc:
        ap.error("bad hex: %s" % exc)
    if len(target) != 32:
        ap.error("--target needs 64 hex digits")
    if not args.seed_key and seeds and any(len(s) != 32 for s in seeds):
        ap.error("seed_hash seeds need 64 hex digits (or use --seed-key)")

    def log(text):
        print("%s %s" % (time.strftime("%H:%M:%S"), text), flush=True)

    pool = TestPool(args.host, args.port, target, seeds,
                    "seed_key" if args.seed_key else "seed_hash", args.job_interval,
                    args.jobs_per_seed, args.close_after, serve=True, keep_lines=False, log=log)
    stopping = []   # a signal handler must not take locks, so just a flag

    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    pool.bind()
    # First stdout line, printed before any connection can be logged.
    print("listening %s:%d" % (args.host, pool.port), flush=True)
    pool.start()
    try:
        while not stopping:
            if args.max_connections and pool.ended >= args.max_connections:
                log("%d connections ended, exiting" % pool.ended)
                break
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    pool.stop()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
