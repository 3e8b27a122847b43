"""Pause and resume of the real quenmar-miner on the test pool: POST /pause and
POST /resume of --http (a token on every address), and the keys of a terminal
on standard input. While paused nothing is hashed and no share reaches the
pool, but the connection stays; a resume hashes again at once.
"""

import os
import platform
import pty
import re
import signal
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import (HASHING_PAUSED, HASHING_RESUMED, KEY_CONNECTED, KEY_CONNECTION, KEY_SHARES,  # noqa: E402
                         KEY_THREAD_RATE, NEW_BLOCK, line_re)

TOKEN = "pausa-segreta"
STILL = 4.0   # seconds over which a paused miner must not hash
# A paused hash thread sleeps in a timed wait on a condition variable: the system call
# futex with the operation FUTEX_WAIT_BITSET and a time-out.
FUTEX = {"x86_64": 202, "aarch64": 98}[platform.machine()]
FUTEX_WAIT_BITSET = 9


def hash_thread_calls(miner):
    """{hash thread's name: /proc's syscall line}: "running", or the system call it is
    asleep in and its arguments; a thread that ends meanwhile is left out."""
    calls = {}
    for tid in os.listdir("/proc/%d/task" % miner.pid):
        try:
            with open("/proc/%d/task/%s/comm" % (miner.pid, tid)) as f:
                name = f.read().strip()
            if name.startswith("hash-"):
                with open("/proc/%d/task/%s/syscall" % (miner.pid, tid)) as f:
                    calls[name] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            pass
    return calls


def in_timed_wait(call):
    fields = call.split()
    return len(fields) > 4 and fields[0] == str(FUTEX) and int(fields[2], 16) & 0x7f == FUTEX_WAIT_BITSET \
        and int(fields[4], 16) != 0


def wait_parked(s, status):
    """Waits until every hash thread sleeps in the pause's wait (the hash each had in
    flight has ended and been counted, and a share it found was sent), then until the
    pool has read every share the miner counts as sent; returns status() then."""
    s.miner.wait_proc(lambda: hash_thread_calls(s.miner),
                      lambda calls: len(calls) == s.threads and all(map(in_timed_wait, calls.values())),
                      "every hash thread asleep in the pause")
    figures = status()
    s.wait_received(figures["shares"]["sent"])
    return figures


class PauseOverHttp(unittest.TestCase):
    def post(self, s, path, token=TOKEN, method="POST"):
        headers = ["Authorization: Bearer " + token] if token is not None else []
        return m.curl(s.base + path, method=method, headers=headers)

    def status(self, s):
        status = m.get_json(s.base + "/status", TOKEN)
        m.check_status_shape(self, status)
        return status

    def assert_still(self, s, conn, before):
        """For STILL seconds, every look at /status and at the pool finds nothing hashed
        and no share since `before`, and the connection up; the last /status."""
        received = s.received()
        deadline = time.monotonic() + STILL
        while True:
            now = self.status(s)
            self.assertEqual(now["hashes_total"], before["hashes_total"], (before, now))
            self.assertEqual(s.received(), received)
            self.assertIs(now["paused"], True)
            self.assertIs(now["connected"], True)
            self.assertFalse(conn.eof)
            if time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def pause_lines(self, s, start, until):
        return [t for t in s.miner.out.texts(start, until=until) if t.startswith("[pausa]")]

    def test_pause_stops_hashing_and_resume_starts_it(self):
        s = m.MiningSession(self, threads=2, env=m.monitoring_env(QUENMAR_HTTP_TOKEN=TOKEN))
        s.wait_shares(1)
        self.assertIs(self.status(s)["paused"], False)
        self.assertIn("quenmar_paused 0\n", m.get_text(s.base + "/metrics", TOKEN))

        # The refusals change nothing.
        self.assertEqual(self.post(s, "/pause", token="sbagliato").status, 401)
        self.assertEqual(self.post(s, "/pause", token=None).status, 401)
        self.assertEqual(self.post(s, "/pause", method="GET").status, 405)
        self.assertEqual(self.post(s, "/resume", method="PUT").status, 405)
        self.assertEqual(self.post(s, "/pause", method="GET").headers.get("allow"), "POST")
        # Elsewhere POST is refused as before: 405, GET (and so HEAD) allowed.
        other = self.post(s, "/nowhere")
        self.assertEqual((other.status, other.headers.get("allow")), (405, "GET, HEAD"))
        self.assertIs(self.status(s)["paused"], False)

        mark = s.miner.out.mark()
        answer = self.post(s, "/pause")
        self.assertEqual(answer.status, 200)
        self.assertIs(m.json.loads(answer.body)["paused"], True)
        s.miner.out.wait_line(HASHING_PAUSED, start=mark)
        # A second pause is no change: no second line.
        self.assertEqual(self.post(s, "/pause").status, 200)
        before = wait_parked(s, lambda: self.status(s))
        after = self.assert_still(s, s.conn, before)
        self.assertEqual(after["connections"], 1)
        self.assertIn("quenmar_paused 1\n", m.get_text(s.base + "/metrics", TOKEN))
        said, _ = h.fence(s.miner, s.conn, start=mark)
        self.assertEqual(s.miner.out.count(HASHING_PAUSED, start=mark, until=said), 1)

        answer = self.post(s, "/resume")
        self.assertEqual(answer.status, 200)
        self.assertIs(m.json.loads(answer.body)["paused"], False)
        s.miner.out.wait_line(HASHING_RESUMED, start=mark)
        deadline = time.monotonic() + h.T_QUICK
        while self.status(s)["hashes_total"] <= after["hashes_total"]:
            self.assertLess(time.monotonic(), deadline, "no hash after the resume\n" + s.miner.describe())
            time.sleep(0.2)
        s.wait_shares(len(s.conn.shares) + 1)
        self.assertEqual(self.post(s, "/resume").status, 200)
        said, refused = h.fence(s.miner, s.conn, start=mark)
        self.assertEqual(s.miner.out.count(HASHING_RESUMED, start=mark, until=said), 1)
        self.assertEqual(self.pause_lines(s, mark, said), [HASHING_PAUSED, HASHING_RESUMED])
        self.assertEqual(s.miner.unexpected_stderr(until=refused), [])

    def test_a_pause_lasts_across_a_reconnect(self):
        s = m.MiningSession(self, threads=1, env=m.monitoring_env(QUENMAR_HTTP_TOKEN=TOKEN))
        s.wait_shares(1)
        self.assertEqual(self.post(s, "/pause").status, 200)
        h.half_close(s.conn)   # the pool ends the connection; the miner comes back
        conn2 = s.pool.accept(timeout=h.CONNECT_DEADLINE)
        deadline = time.monotonic() + h.T_BUILD
        while True:
            status = self.status(s)
            if status["connections"] == 2 and status["connected"] and conn2.jobs \
                    and status["job"] == m.job_summary(s.last_job(conn2)):
                break
            self.assertLess(time.monotonic(), deadline, "no second connection's job: %s" % status)
            time.sleep(0.2)
        before = wait_parked(s, lambda: self.status(s))
        self.assert_still(s, conn2, before)
        self.assertEqual(h.submitted_job_ids(conn2), [])
        self.assertEqual(self.post(s, "/resume").status, 200)
        s.wait_shares(1, conn2)
        said, _ = h.fence(s.miner, conn2)
        self.assertEqual(self.pause_lines(s, 0, said), [HASHING_PAUSED, HASHING_RESUMED])

    def test_without_a_token_pause_is_forbidden(self):
        s = m.MiningSession(self, threads=1)
        mark = s.miner.out.mark()
        for path in ("/pause", "/resume"):
            self.assertEqual(self.post(s, path, token=None).status, 403)
        status = s.status()
        self.assertIs(status["paused"], False)
        before = status["hashes_total"]
        s.wait_status(lambda st: st["hashes_total"] > before, "hashes going on")
        said, _ = h.fence(s.miner, s.conn, start=mark)
        self.assertEqual(self.pause_lines(s, mark, said), [])


class TerminalOutput:
    """Everything the miner writes to its terminal, read from the pty's master side."""

    def __init__(self, fd):
        self.fd, self.data, self.cond = fd, b"", threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            with self.cond:
                self.data += chunk
                self.cond.notify_all()
            if not chunk:
                return

    def mark(self):
        with self.cond:
            return len(self.data)

    def text(self, start, end):
        with self.cond:
            return self.data[start:end].decode("utf-8")

    def wait_line(self, pattern, start, timeout=h.T_QUICK):
        """The first whole line (CR LF on a terminal) after offset start that fullmatches
        pattern, once it came: (its text, the offset just past its CR LF)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                end = start
                for piece in self.data[start:].split(b"\r\n")[:-1]:
                    end += len(piece) + 2
                    line = piece.decode("utf-8", "replace")
                    if pattern.fullmatch(line):
                        return line, end
                if time.monotonic() > deadline:
                    raise AssertionError("no line %r on the terminal; it shows:\n%s" % (
                        pattern.pattern, self.data[start:].decode("utf-8", "replace")))
                self.cond.wait(0.2)


class PauseFromTerminal(unittest.TestCase):
    def test_keys_pause_resume_and_show(self):
        pool = h.start_pool(self, serve=True, job_interval=0, start_height=1000)
        address = h.address_of(pool)
        master, slave = pty.openpty()
        self.addCleanup(os.close, slave)
        shown = TerminalOutput(master)
        before = termios.tcgetattr(slave)
        # The endpoint only tells the test when the job is published.
        base = "http://127.0.0.1:%d" % m.free_port()
        proc = subprocess.Popen([h.MINER] + h.pool_args(address, 2, "tasti", "--http", base[len("http://"):]),
                                stdin=slave, stdout=slave, stderr=slave, env=h.miner_env())
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait()))
        conn = pool.accept(timeout=h.T_START)
        deadline = time.monotonic() + h.T_START
        while termios.tcgetattr(slave)[3] & (termios.ICANON | termios.ECHO):
            self.assertLess(time.monotonic(), deadline, "the terminal never left line mode")
            time.sleep(0.05)
        while not conn.jobs:
            self.assertLess(time.monotonic(), deadline, "the pool sent no job")
            time.sleep(0.05)
        job = list(conn.jobs.values())[-1]
        height = job.height
        shown.wait_line(re.compile(re.escape(NEW_BLOCK.format(height))), 0, timeout=h.T_BUILD)
        # The line is printed just before the job is published, which /status shows.
        while m.get_json(base + "/status")["job"] != m.job_summary(job):
            self.assertLess(time.monotonic(), deadline + h.T_BUILD, "the job was never published")
            time.sleep(0.05)

        def press(key, pattern):
            start = shown.mark()
            os.write(master, key)
            return shown.wait_line(pattern, start)

        number = r"[0-9]+"
        rate = r"[0-9]+\.[0-9]"
        press(b"p", re.compile(re.escape(HASHING_PAUSED)))
        press(b"s", line_re(KEY_SHARES, number, number, number, number))
        press(b"c", line_re(KEY_CONNECTION, re.escape(address), re.escape(KEY_CONNECTED), str(height)))
        press(b"h", line_re(KEY_THREAD_RATE, "1", rate))
        start = shown.mark()
        press(b"r", re.compile(re.escape(HASHING_RESUMED)))
        # Keys are not echoed, and a repeated key that changes nothing prints nothing.
        os.write(master, b"rx")
        _, end = press(b"s", line_re(KEY_SHARES, number, number, number, number))
        text = shown.text(start, end)
        self.assertEqual(text.count(HASHING_RESUMED), 1, text)
        self.assertNotIn("x", text, text)

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=h.T_QUICK), -signal.SIGTERM)
        self.assertEqual(termios.tcgetattr(slave), before, "terminal modes not restored")

    def test_no_terminal_no_keys_thread(self):
        # Standard input stays open: a keys thread started anyway would sit there reading.
        s = m.MiningSession(self, threads=1, stdin_pipe=True)
        # A thread names itself once it runs, which on a loaded machine may be well after
        # the pool's job went out; the keys thread would start before any connection.
        names = s.miner.wait_threads(lambda names: "hash-0" in names, "the thread hash-0", timeout=h.T_START)
        self.assertNotIn("keys", names)


if __name__ == "__main__":
    unittest.main()
