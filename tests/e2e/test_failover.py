"""Backup pools and the ends of connections, against the real binary on loopback:
- a pool that turns every login away, or only ever resets, is counted as failing
  only until it sends a job: one that works is never left for its resets;
- dead pools are passed in seconds (each pool's wait grows on its own, a move to
  another pool waits 1 s), and a failback to a dead --pool costs one attempt;
- a failback ends the backup connection in the orderly way, reading the last
  acknowledgements instead of resetting the connection; with --failback 0 the miner
  stays on the backup;
- shares that never got an answer are reported at the connection's end.
"""

import json
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import testpool  # noqa: E402
from miner_texts import (CLOSED, CONNECTION_REFUSED, CONNECTION_RESET, FAILBACK, POOL_SAYS, POOL_SILENT,  # noqa: E402
                         READ_FAILED, RETRY, SEND_FAILED, SHARES_UNANSWERED, SYSTEM_ERROR, UNREACHABLE,
                         pool_banner)

EASY_TARGET = bytes([0x3F]) + b"\xff" * 31     # about one hash in four
FAILBACK_SECS = 10   # a backup connection must show it worked within it, on a loaded machine too
SHORT_FAILBACK = 4   # the shortest stay on a backup the tests use
ANY_FAILBACK = re.compile(re.escape(FAILBACK).replace(re.escape("{}"), ".*"))


def refused(address, wait):
    return RETRY.format(UNREACHABLE.format(address, CONNECTION_REFUSED), wait)


def turned_away_to_backup(test, listener, miner, backup_pool, message):
    """The primary (listener) turns three logins away with an error message and a close;
    the miner's connection to the backup, its login read."""
    for n in range(3):
        conn = listener.accept(timeout=h.T_START)
        test.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        conn.send_line(json.dumps({"type": "error", "message": message}, separators=(",", ":")))
        h.half_close(conn)
        miner.out.wait_lines(CLOSED, n + 1, timeout=h.T_END)
    conn = backup_pool.accept(timeout=h.T_START)
    test.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
    return conn


class ScriptedPool:
    """A pool on a bare socket that the test drives: it reads the miner's lines on a
    thread of its own, tells an orderly end (EOF) from a reset, and acknowledges each
    submit `ack_delay` seconds after it came (None: never)."""

    def __init__(self, test, sock, ack_delay=None):
        self.sock = sock
        self.ack_delay = ack_delay
        self.lines = []
        self.submits = 0
        self.acks_sent = 0           # acknowledgements that went out whole
        self.end = None              # "eof" or "reset"
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._timers = []
        self._reader = threading.Thread(target=self._read, daemon=True, name="scripted pool")
        self._reader.start()
        test.addCleanup(self.close)

    def _read(self):
        buf = b""
        end = "eof"
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    self._take(line)
        except ConnectionResetError:
            end = "reset"
        except OSError:
            end = "error"
        with self._cond:
            self.end = end
            self._cond.notify_all()

    def _take(self, line):
        with self._cond:
            self.lines.append(line)
            if json.loads(line).get("method") == "submit":
                self.submits += 1
                if self.ack_delay is not None:
                    timer = threading.Timer(self.ack_delay, self._ack)
                    timer.daemon = True
                    self._timers.append(timer)
                    timer.start()
            self._cond.notify_all()

    def _ack(self):
        try:
            self.send(b'{"type":"ack","status":"accepted"}')
        except OSError:
            return
        with self._cond:
            self.acks_sent += 1

    def send(self, line):
        with self._send_lock:
            self.sock.sendall(line + b"\n")

    def keep_talking(self, test, every=0.5):
        """Sends a line the miner ignores every `every` seconds until the returned
        event is set, so that a slow share does not look like a silent pool."""
        quiet = threading.Event()

        def talk():
            while not quiet.wait(every):
                try:
                    self.send(b'{"type":"keepalive"}')
                except OSError:
                    return
        thread = threading.Thread(target=talk, daemon=True, name="keepalive")
        thread.start()
        test.addCleanup(thread.join, 5)
        test.addCleanup(quiet.set)
        return quiet

    def wait(self, predicate, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self), timeout):
                raise AssertionError("the scripted pool waited %ss for %s" % (timeout, what))

    def finish_acks(self):
        for timer in list(self._timers):
            timer.join(10)

    def close(self):
        for timer in list(self._timers):
            timer.cancel()
        try:
            self.sock.close()
        except OSError:
            pass
        self._reader.join(5)


class TurnedAway(unittest.TestCase):

    def test_a_pool_that_turns_every_login_away_is_left(self):
        """A primary that answers each login with an error and closes in the orderly way
        was counted as a good connection and never left; now each such close is a
        failure of that pool (with the usual lines and 1 s waits), and the fourth
        attempt goes to the backup."""
        listener = h.Listener(self)
        primary = "127.0.0.1:%d" % listener.port
        backup_pool = h.start_pool(self, serve=True)
        backup = h.address_of(backup_pool)
        miner = h.start_miner(self, h.pool_args(primary, 1, "e2e", "--backup-pool", backup))
        conn = turned_away_to_backup(self, listener, miner, backup_pool, "pool piena, riprova")
        self.assertEqual(len(listener.accepted), 3)
        closes = miner.out.wait_lines(CLOSED, 3, timeout=h.T_QUICK)
        for earlier, later in zip(closes, closes[1:]):
            self.assertLess(later.time - earlier.time, 10.0)
        lines = h.without_status(miner.out.texts(until=closes[-1]))
        banner = pool_banner(primary, "e2e", 1, backups=[backup]).split("\n")[:-1]
        self.assertEqual(lines, banner + [POOL_SAYS.format("pool piena, riprova"), CLOSED] * 3)
        miner.stop()   # then standard error is read whole
        self.assertEqual(miner.err.texts(), [])

    def test_a_pool_that_works_is_never_left_for_its_resets(self):
        """A primary that mines normally and then resets each connection (as NATs do to
        long ones) was left for the backup after three; now a connection that received a
        job resets the count: the waits back off (1, 2, 4 s for lives under a minute) and
        every connection goes to the primary."""
        listener = h.Listener(self)
        primary = "127.0.0.1:%d" % listener.port
        backup_pool = h.start_pool(self, serve=True)
        miner = h.start_miner(self, h.pool_args(primary, 1, "e2e", "--backup-pool", h.address_of(backup_pool)))
        # The reset reaches the miner through its reader or through a share it sends
        # after the reset, whichever comes first: both end the connection the same way.
        reset_texts = [READ_FAILED.format(CONNECTION_RESET), SEND_FAILED.format(CONNECTION_RESET),
                       SEND_FAILED.format(SYSTEM_ERROR.format("Broken pipe", 32))]
        resets = re.compile("|".join(re.escape(RETRY.format(text, "")[:-1]) + r"[0-9]+s" for text in reset_texts))
        for n in range(4):
            conn = listener.accept(timeout=h.CONNECT_DEADLINE)
            self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
            conn.serve_shares()
            job = conn.send_job(seed=h.SEED_A, target=EASY_TARGET)
            h.wait_job_shares(self, conn, job, 1, timeout=h.T_SHARES)
            conn.reset()
            if n < 3:
                ended = miner.err.wait_lines(resets, n + 1, timeout=h.T_END)
        self.assertEqual(backup_pool.connections, [], "the miner left a pool that was working")
        for line, wait in zip(ended, (1, 2, 4)):
            self.assertIn(line.text, [RETRY.format(text, wait) for text in reset_texts])
        self.assertEqual(len(ended), 3)


class DeadPoolsAndFailback(unittest.TestCase):

    def test_dead_pools_are_passed_in_seconds_and_a_failback_costs_one_attempt(self):
        """--pool and four backups refuse, the fifth backup works: it is reached after
        three quick attempts on each (waits 1, 2, then 1 s to move on), not after five
        minutes of doubling waits. Its failback tries --pool once and comes straight back;
        so does the end of a backup connection that worked."""
        dead = [h.refusing_address(self) for _ in range(5)]
        events = h.PoolEvents()
        # Every hash is a share: the backup's connections show they worked well within
        # their stay.
        pool = h.start_pool(self, serve=True, target=b"\xff" * 32, log=events)
        good = h.address_of(pool)
        args = h.pool_args(dead[0], 1, "e2e", "--failback", str(FAILBACK_SECS))
        for backup in dead[1:] + [good]:
            args += ["--backup-pool", backup]
        miner = h.start_miner(self, args)
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        # While the miner tries the dead pools, the pool's verifier builds its cache.
        h.warm_verifier(testpool.key_from_seed(testpool.DEFAULT_SEED))

        conn = pool.accept(timeout=60)
        reached = events.connects()[0].time - banner_end.time
        h.log("the working backup was reached %.1fs after the banner" % reached)
        self.assertLess(reached, 60)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        expected = [refused(address, wait) for address in dead for wait in (1, 2, 1)]

        # The failback (after the context build the backup's job asks for): one attempt on
        # --pool, then back to the backup at once.
        back = miner.out.wait_line(FAILBACK.format(FAILBACK_SECS, good, dead[0]), timeout=h.T_BUILD + h.T_END)
        self.assertTrue(conn.wait_closed(h.T_QUICK), "the miner did not close the backup connection")
        again = pool.accept(timeout=h.T_START)
        self.assertLess(events.connects()[1].time - back.time, 10.0)
        self.assertEqual(again.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        # Every attempt so far was told before the fence's answer. (Not on the first backup
        # connection: its failback may fall due during the build, and its end reads the
        # lines still coming without taking jobs, so the fence's job would go unanswered.)
        _, fenced_again = h.fence(miner, again)
        self.assertEqual(miner.err.texts(until=fenced_again), expected + [refused(dead[0], 1), fenced_again.text])

        # The backup closes after it worked: --pool first, once, then the backup again.
        again.wait_shares(1, timeout=h.T_SHARES)   # it worked: the miner took its job
        h.log("share %.1fs after the failback line" % (time.monotonic() - back.time))
        try:
            h.half_close(again)
        except OSError:
            raise AssertionError(miner.describe())
        miner.out.wait_line(CLOSED, timeout=h.T_END, start=back.index + 1)
        third = pool.accept(timeout=h.T_START)
        self.assertEqual(third.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        _, fenced_third = h.fence(miner, third)
        self.assertEqual(miner.err.texts(fenced_again.index + 1, until=fenced_third),
                         [refused(dead[0], 1), fenced_third.text])


class StayOnBackup(unittest.TestCase):

    def test_failback_0_stays_on_the_backup(self):
        """--failback 0: the primary turns away three connections, the miner moves to
        the backup and mines there; the primary would serve again, yet the miner stays
        on the backup, well past the shortest failback, and never tries the primary."""
        listener = h.Listener(self)
        primary = "127.0.0.1:%d" % listener.port
        # Every hash is a share: the backup connection shows it works at once.
        backup_pool = h.start_pool(self, serve=True, target=b"\xff" * 32)
        backup = h.address_of(backup_pool)
        miner = h.start_miner(self, h.pool_args(primary, 1, "e2e", "--backup-pool", backup, "--failback", "0"))
        conn = turned_away_to_backup(self, listener, miner, backup_pool, "pool in manutenzione")
        conn.wait_shares(1, timeout=h.T_BUILD + h.T_SHARES)   # the backup connection works
        window = 3 * SHORT_FAILBACK
        miner.out.assert_no_line(ANY_FAILBACK, window)
        self.assertEqual(len(listener.accepted), 3, "the miner went back to the primary")
        self.assertEqual(len(backup_pool.connections), 1, "the backup connection ended")
        _, fenced = h.fence(miner, conn)
        self.assertEqual(miner.err.texts(until=fenced), [fenced.text])


class OrderlyEnds(unittest.TestCase):

    def test_a_failback_reads_the_last_acknowledgements(self):
        """At a failback the miner stops sending, ends its side of the stream and reads
        what the pool still sends: the pool sees an orderly end, never a reset, and every
        acknowledgement it sent is counted."""
        main = h.refusing_address(self)
        listener = h.Listener(self)
        backup = "127.0.0.1:%d" % listener.port
        http_port = h.free_port()
        stay = SHORT_FAILBACK
        miner = h.start_miner(self, h.pool_args(main, 1, "e2e", "--backup-pool", backup, "--failback", str(stay),
                                                "--http", "127.0.0.1:%d" % http_port))
        # Every hash is a share. The first backup connection builds the context, which may
        # outlast its stay; the second one mines from its start, and its failback is the
        # one that matters. Both pools acknowledge every share 0.4 s after it came.
        pools, backs = [], []
        for n in range(2):
            sock, _ = listener.accept_raw(timeout=h.CONNECT_DEADLINE)
            pool = ScriptedPool(self, sock, ack_delay=0.4)
            pools.append(pool)
            pool.wait(lambda p: len(p.lines) >= 1, h.T_START, "the login")
            _, line = h.job_line(None, "fb-%d" % n, seed=h.SEED_A, target=b"\xff" * 32)
            pool.send(line)
            timeout = h.T_END + (h.T_BUILD if n == 0 else 0)
            backs.append(miner.out.wait_line(FAILBACK.format(stay, backup, main), timeout=timeout,
                                             start=backs[-1].index + 1 if backs else 0))
            pool.wait(lambda p: p.end is not None, h.T_QUICK, "the end of the connection")
            pool.finish_acks()
            h.log("%d shares, %d acknowledgements sent, connection ended by %s"
                  % (pool.submits, pool.acks_sent, pool.end))
            self.assertEqual(pool.end, "eof", "the miner reset the backup connection")
        self.assertGreater(pool.submits, 0, "no share before the failback")
        # The failback line follows the connection's end: what it counted is final by then.
        status = h.get_json("http://127.0.0.1:%d/status" % http_port)
        self.assertEqual(status["shares"]["sent"], sum(p.submits for p in pools))
        self.assertEqual(status["shares"]["accepted"], sum(p.acks_sent for p in pools))
        self.assertEqual(status["shares"]["unanswered"], sum(p.submits - p.acks_sent for p in pools))
        self.assertEqual(miner.out.count(h.starting_with("[share] "), backs[0].index, until=backs[1]),
                         1 if pool.submits > pool.acks_sent else 0)

    def test_unanswered_shares_are_reported_at_the_end(self):
        """A pool that freezes after three acknowledgements: the silent pool is left,
        and one line says how many shares never got an answer; /status and /metrics
        count them."""
        listener = h.Listener(self)
        address = "127.0.0.1:%d" % listener.port
        http_port = h.free_port()
        miner = h.start_miner(self, h.pool_args(address, 1, "e2e", "--idle-timeout", "2",
                                                "--http", "127.0.0.1:%d" % http_port))
        sock, _ = listener.accept_raw(timeout=h.T_START)
        pool = ScriptedPool(self, sock)
        pool.wait(lambda p: len(p.lines) >= 1, h.T_START, "the login")
        # Every hash is a share: the frozen pool surely gets some before the miner leaves.
        _, line = h.job_line(None, "frozen", seed=h.SEED_A, target=b"\xff" * 32)
        quiet = pool.keep_talking(self, every=0.25)   # until the freeze: a slow share is not silence
        pool.send(line)
        for _ in range(3):
            pool.wait(lambda p, n=pool.acks_sent: p.submits > n, h.T_SHARES, "a share")
            pool.send(b'{"type":"ack","status":"accepted"}')
            pool.acks_sent += 1
        quiet.set()
        miner.err.wait_line(RETRY.format(POOL_SILENT.format(2), 1), timeout=h.T_END)
        pool.wait(lambda p: p.end is not None, h.T_QUICK, "the end of the connection")
        unanswered = pool.submits - 3
        h.log("%d shares, 3 answered" % pool.submits)
        self.assertGreater(unanswered, 0)
        # Printed before the retry line, but on the other stream, which is read apart.
        said = miner.out.wait_line(h.starting_with("[share] "), timeout=h.T_QUICK)
        self.assertEqual(said.text, SHARES_UNANSWERED.format(unanswered))
        status = h.get_json("http://127.0.0.1:%d/status" % http_port)
        self.assertEqual(status["shares"]["unanswered"], unanswered)
        self.assertEqual(status["shares"]["sent"] - status["shares"]["accepted"], unanswered)
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http_port, timeout=10) as answer:
            metrics = answer.read().decode()
        self.assertIn("\nquenmar_shares_unanswered_total %d\n" % unanswered, metrics)


if __name__ == "__main__":
    unittest.main()
