"""A console that does not take the miner's lines: one whose reader goes away (as
with `quenmar-miner ... | tee log` when tee ends), whose lines are dropped and
mining goes on; one closed before the start (`>&-`, `2>&-`), whose lines go
nowhere and never to the pool; one that stops reading (Ctrl-S, a pipe nobody
drains), which holds up neither the pool's jobs nor the status endpoint, and
says how many lines it lost once it reads again."""

import json
import os
import re
import signal
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import (CONSOLE_LINES_LOST, HASHING_PAUSED, HASHING_RESUMED, JOB_REJECTED,  # noqa: E402
                         LOGIN_ACCEPTED_RE, ODD_HEX_LENGTH, POOL_SAYS, SEED_READY_RE, SEED_START_LIGHT, line_re,
                         pool_banner)


def refused_job(miner, conn):
    """Sends a job the miner must refuse and waits for its line on standard error (the
    half of a fence that a miner without standard output can answer)."""
    odd = 4099
    conn.send_line(json.dumps({"type": "job", "job_id": "rifiutato", "header_template": "0" * odd}))
    return miner.err.wait_line(JOB_REJECTED.format(ODD_HEX_LENGTH.format(odd)), timeout=h.T_QUICK)


class ClosedConsole(unittest.TestCase):

    def test_mining_goes_on_after_standard_output_is_closed(self):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self)
        address = h.address_of(pool)
        banner = pool_banner(address, "e2e", 1)
        # Standard output's reader takes the banner, then goes away.
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e"), out_limit=len(banner.encode()))
        miner.out.wait_closed(h.T_START)
        self.assertEqual(miner.out.raw(), banner)

        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        conn.serve_shares()
        conn.send_login_result()     # a line on standard output, now unwritable
        job = conn.send_job(seed=h.SEED_A)   # two more: the seed lines
        h.wait_job_shares(self, conn, job, 2)
        conn.wait_stats(1, timeout=h.T_QUICK)   # the status line went nowhere too
        conn.send_line('{"type":"error","message":"ancora qui?"}')
        # A job to refuse after it: once its line is on standard error, the console has
        # been handed the line for standard output before it (lines are written in order).
        refused = refused_job(miner, conn)
        shares = len(h.valid_shares(conn, job.job_id))
        h.wait_job_shares(self, conn, job, shares + 1)
        self.assertTrue(miner.alive(), "the miner ended with status %r" % miner.returncode)
        miner.stop()
        self.assertEqual(miner.err.raw(), refused.text + "\n")


class ClosedAtStart(unittest.TestCase):
    """Started with a standard descriptor closed, the miner must not let its first
    socket take that number: the pool would receive the console's lines."""

    def test_the_pool_receives_only_the_wire_lines(self):
        h.warm_verifier(h.KEY_A)
        cases = []   # side by side: (the descriptor closed, its miner, its pool's connection, the job)
        for closed in (1, 2):
            listener = h.Listener(self)
            miner = h.start_miner(self, h.pool_args("127.0.0.1:%d" % listener.port, 1, "chiuso"),
                                  closed_fds=(closed,))
            cases.append((closed, miner, listener))
        started = []
        for closed, miner, listener in cases:
            conn = listener.accept(timeout=h.T_START)
            self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "chiuso"))
            conn.serve_shares()
            conn.send_login_result()        # "[pool] login accettato…" on standard output
            conn.send_line("non JSON")      # "[!!] messaggio non JSON…" on standard error
            job = conn.send_job(seed=h.SEED_A)   # "[seme]…" and "[job]…" on standard output
            started.append((closed, miner, conn, job))
        for closed, miner, conn, job in started:
            with self.subTest(closed=closed):
                # The lines above came before the job's first share, the status line with the stat.
                h.wait_job_shares(self, conn, job, 1)
                conn.wait_stats(1, timeout=h.T_END)
                with conn._cond:
                    lines = list(conn.lines_received)
                self.assertEqual(lines[0], h.login_bytes("", "chiuso"))
                stray = [line for line in lines[1:] if not line.startswith(b'{"method":"')]
                self.assertEqual(stray, [], "console lines sent to the pool")
                for line in lines[1:]:
                    if line.startswith(b'{"method":"stat"'):
                        h.check_stat(self, line)
                    else:
                        h.check_submit(self, line)
                self.assertTrue(miner.alive(), miner.describe())
                miner.stop()


TOKEN = "console-ferma"
NOTICE_LINE = 512        # bytes of each "[pool] …" line of a flood, line feed included
QUEUE_BOUND = 1 << 20    # what the miner keeps for a console that does not read (console.cpp)
JOB_INTERVAL = 0.3       # seconds between the pool's jobs
STALE_MARGIN = 10.0      # after a job is sent: the share of the hash in flight (seconds on a loaded machine)
ANSWER_WITHIN = 3.0      # the status endpoint's answers (held up by the console, it never answered)
LOST_RE = line_re(CONSOLE_LINES_LOST, "([0-9]+)")


def notice(tag, n):
    """The n-th pool message of a flood, and the line the miner prints for it."""
    message = "%s %05d " % (tag, n)
    message += "x" * (NOTICE_LINE - len(POOL_SAYS.format(message)) - 1)
    return message, POOL_SAYS.format(message)


class StalledConsole(unittest.TestCase):
    """Standard output a pipe that nobody reads (out_held) until the test drains it."""

    def start(self, http=False):
        h.warm_verifier(h.KEY_A)
        listener = h.Listener(self)
        args = h.pool_args("127.0.0.1:%d" % listener.port, 1, "fermo")
        env = None
        if http:
            self.base = "http://127.0.0.1:%d" % h.free_port()
            args += ["--http", self.base[len("http://"):]]
            env = h.miner_env(QUENMAR_HTTP_TOKEN=TOKEN)
        self.miner = h.start_miner(self, args, env=env, out_held=True)
        self.conn = listener.accept(timeout=h.T_START)
        self.assertEqual(self.conn.read_line(timeout=h.T_START), h.login_bytes("", "fermo"))
        self.conn.serve_shares()
        self.conn.send_login_result()
        self.jobs = []    # (monotonic time sent, job)
        self.send_job()
        h.wait_job_shares(self, self.conn, self.jobs[0][1], 1)

    def send_job(self):
        sent = time.monotonic()
        self.jobs.append((sent, self.conn.send_job(seed=h.SEED_A)))

    def flood(self, tag, count):
        """Sends count pool messages from a thread of its own (a miner held up by its
        console stops reading them); waits until they all went out."""
        lines = [json.dumps({"type": "error", "message": notice(tag, n)[0]}) for n in range(count)]
        done = threading.Event()

        def send():
            for line in lines:
                self.conn.send_line(line)
            done.set()
        threading.Thread(target=send, daemon=True, name="flood").start()
        self.assertTrue(done.wait(h.T_QUICK), "the miner stopped reading the pool during the flood\n"
                        + self.miner.describe())

    def answer(self, path, method="GET"):
        """The endpoint's JSON answer, which must come within ANSWER_WITHIN seconds."""
        request = urllib.request.Request(self.base + path, method=method,
                                         headers={"Authorization": "Bearer " + TOKEN})
        start = time.monotonic()
        with urllib.request.urlopen(request, timeout=ANSWER_WITHIN) as answer:
            body = json.loads(answer.read().decode("utf-8"))
        self.assertLess(time.monotonic() - start, ANSWER_WITHIN, path)
        return body

    def submits(self):
        """(arrival time, job_id) of every submit the pool has read."""
        with self.conn._cond:
            pairs = list(zip(self.conn.line_times, self.conn.lines_received))
        return [(t, json.loads(line)["params"]["job_id"]) for t, line in pairs
                if line.startswith(b'{"method":"submit"')]

    def test_jobs_and_the_endpoint_go_on(self):
        self.start(http=True)
        # More than the pipe holds: from here on the console takes nothing.
        count = self.miner.out.pipe_size() // NOTICE_LINE + 40
        self.flood("pieno", count)
        stuck = self.miner.wait_pipe_writer(h.T_QUICK)
        h.log("thread %r waits on the full pipe" % stuck)

        # A new job every JOB_INTERVAL: each share must be for the job of its moment.
        phase = time.monotonic()
        deadline = phase + h.SHARE_DEADLINE
        while True:
            self.send_job()
            time.sleep(JOB_INTERVAL)
            late = [t for t, _ in self.submits() if t > phase + STALE_MARGIN]
            if len(late) >= 3 and time.monotonic() > phase + 2 * STALE_MARGIN:
                break
            self.assertLess(time.monotonic(), deadline, "too few shares\n" + self.miner.describe())
        sent_at = {job.job_id: t for t, job in self.jobs}
        replaced_at = {job.job_id: self.jobs[i + 1][0] for i, (_, job) in enumerate(self.jobs[:-1])}
        stale = [(job_id, round(t - replaced_at[job_id], 1)) for t, job_id in self.submits()
                 if job_id in replaced_at and t > replaced_at[job_id] + STALE_MARGIN]
        h.log("%d submits, %d for jobs replaced more than %ss before" % (len(self.submits()), len(stale),
                                                                       STALE_MARGIN))
        self.assertEqual([j for _, j in self.submits() if j not in sent_at], [], "shares for unknown jobs")
        self.assertEqual(stale, [], "shares for jobs replaced long before (job, seconds after)")

        # The endpoint answers, pauses and resumes while the console still takes nothing.
        self.assertIs(self.answer("/status")["paused"], False)
        self.assertIs(self.answer("/pause", "POST")["paused"], True)
        self.assertIs(self.answer("/status")["paused"], True)
        self.assertIs(self.answer("/resume", "POST")["paused"], False)
        self.assertIs(self.answer("/status")["paused"], False)
        self.miner.wait_pipe_writer(h.T_QUICK)   # the console is still held up

        # Drained: everything waited, in order, and nothing was lost.
        self.miner.out.start_reading()
        resumed = self.miner.out.wait_line(HASHING_RESUMED, timeout=h.T_QUICK)
        texts = self.miner.out.texts(until=resumed)
        floods = [t for t in texts if t.startswith(POOL_SAYS.format("pieno "))]
        self.assertEqual(floods, [notice("pieno", n)[1] for n in range(count)])
        self.assertEqual([t for t in texts if t.startswith("[pausa]")], [HASHING_PAUSED, HASHING_RESUMED])
        self.assertEqual([t for t in texts if LOST_RE.fullmatch(t)], [])
        self.assertTrue(self.miner.alive(), self.miner.describe())

    def test_the_lost_lines_are_counted_once(self):
        self.start()
        # More than the pipe and the miner's queue hold together.
        count = (self.miner.out.pipe_size() + QUEUE_BOUND) // NOTICE_LINE + 300
        self.flood("troppo", count)
        # A share of a job sent after the flood: every message of it went to the console.
        self.send_job()
        h.wait_job_shares(self, self.conn, self.jobs[-1][1], 1)
        self.miner.wait_pipe_writer(h.T_QUICK)   # the console is held up

        self.miner.out.start_reading()
        lost = self.miner.out.wait_line(LOST_RE, timeout=h.T_QUICK)
        # Once it reads again, the console takes lines as before.
        self.conn.send_line(json.dumps({"type": "error", "message": "di nuovo"}))
        again = self.miner.out.wait_line(POOL_SAYS.format("di nuovo"), start=lost.index, timeout=h.T_QUICK)
        texts = self.miner.out.texts(until=again)
        self.assertEqual([t for t in texts if LOST_RE.fullmatch(t)], [lost.text])
        # The lines that came are the flood's first ones, in order; the lost ones follow
        # them, the flood's others and whatever else was printed meanwhile (the status
        # line every period, the job's line).
        floods = [t for t in texts if t.startswith(POOL_SAYS.format("troppo "))]
        kept = len(floods)
        self.assertEqual(floods, [notice("troppo", n)[1] for n in range(kept)])
        self.assertLess(texts.index(floods[-1]), lost.index)
        others = len(self.conn.stats) + 2
        self.assertTrue(count - kept <= int(LOST_RE.fullmatch(lost.text).group(1)) <= count - kept + others,
                        "%s: %d of %d flood lines came, %d status lines" % (lost.text, kept, count,
                                                                           len(self.conn.stats)))
        self.assertTrue(self.miner.alive(), self.miner.describe())


class EndingSignal(unittest.TestCase):
    """SIGTERM or SIGINT (a service's stop, Ctrl-C) ends the miner once its console has
    written the lines it had queued: a journal or a pipe keeps the last lines before the
    stop. The console's thread is held (ptrace) while the lines queue, and let go right
    after the signal."""

    def test_lines_queued_before_the_signal_are_written(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                if signal.getsignal(signum) == signal.SIG_IGN:
                    self.skipTest("%s is ignored here, and so in the miner" % signum.name)
                self.check_ending(signum)

    def check_ending(self, signum):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self)
        miner = h.start_miner(self, h.pool_args(h.address_of(pool), 1, "fine"))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "fine"))
        conn.serve_shares()
        conn.send_login_result()
        miner.out.wait_line(LOGIN_ACCEPTED_RE, timeout=h.T_QUICK)
        console = miner.wait_threads(lambda names: "console" in names, "the console's thread")["console"][0]
        thaw = h.freeze_thread(self, console)
        job = conn.send_job(seed=h.SEED_A)
        h.wait_job_shares(self, conn, job, 1)   # the seed's lines were queued before its first share
        os.kill(miner.pid, signum)
        signalled = time.monotonic()
        thaw()
        late = time.monotonic() - signalled
        self.assertEqual(miner.wait_exit(h.T_QUICK), -signum, miner.describe())
        if late > 0.5:
            # A console that makes no progress for 1 s is given up on: the check needs
            # the thread let go well before.
            self.skipTest("the console's thread was let go %.1fs after the signal" % late)
        texts = miner.out.texts()
        self.assertIn(SEED_START_LIGHT, texts, miner.describe())
        self.assertTrue(any(SEED_READY_RE.fullmatch(t) for t in texts), miner.describe())


if __name__ == "__main__":
    unittest.main()
