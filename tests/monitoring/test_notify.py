"""What the miner tells a service manager (systemd's notify protocol): the test
plays the manager with a unix datagram socket given as NOTIFY_SOCKET.

READY=1 once the banner is out, STATUS=<the report's figures> after each status
line, WATCHDOG=1 about once a second while the service asks for it
(WATCHDOG_USEC, and WATCHDOG_PID unset or the miner's own), nothing of the
watchdog otherwise.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import SERVICE_STATUS, STATUS_RE, pool_banner  # noqa: E402

READY, WATCHDOG, STATUS_PREFIX = "READY=1", "WATCHDOG=1", "STATUS="
WATCHDOG_USEC = "2000000"


# The kernel's time of each datagram's arrival (SO_TIMESTAMPNS, a struct timespec): a
# recording thread that runs late on a loaded host cannot make a message look late.
SO_TIMESTAMPNS = 35
TIMESPEC = struct.Struct("qq")


class NotifySocket:
    """A unix datagram socket in a temporary folder; a thread records every datagram
    as (arrival time on the monotonic clock, text), the arrival being the kernel's.
    on_message(text), when given, runs in that thread as each one arrives."""

    def __init__(self, test, on_message=None):
        folder = tempfile.mkdtemp(prefix="notify-")
        test.addCleanup(os.rmdir, folder)
        self.path = os.path.join(folder, "notify.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        test.addCleanup(os.unlink, self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.2)
        self.on_message = on_message
        self.messages = []
        self._cond = threading.Condition()
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True, name="notify socket")
        self._thread.start()
        test.addCleanup(self.close)

    def _run(self):
        while self._running:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(TIMESPEC.size))
            except socket.timeout:
                continue
            except OSError:
                return
            arrived = time.monotonic()
            for level, kind, stamp in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = TIMESPEC.unpack(stamp[:TIMESPEC.size])
                    arrived -= time.time() - (seconds + nanoseconds / 1e9)
            text = data.decode("utf-8", "surrogateescape")
            if self.on_message is not None:
                self.on_message(text)
            with self._cond:
                self.messages.append((arrived, text))
                self._cond.notify_all()

    def close(self):
        self._running = False
        self._thread.join(5)
        self.sock.close()

    def texts(self, prefix=""):
        with self._cond:
            return [text for _, text in self.messages if text.startswith(prefix)]

    def times(self, text):
        with self._cond:
            return [t for t, seen in self.messages if seen == text]

    def wait(self, what, predicate, timeout):
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise AssertionError("notify socket: no %s within %ss; got %r" % (what, timeout, self.messages[-20:]))


class WhileMining(unittest.TestCase):

    def test_ready_status_after_each_report_and_watchdog(self):
        notify = NotifySocket(self)
        s = m.MiningSession(self, threads=1, env=m.monitoring_env(NOTIFY_SOCKET=notify.path,
                                                                   WATCHDOG_USEC=WATCHDOG_USEC))
        job = s.last_job()
        s.wait_shares(2)
        s.stop_answering(1)   # the next report shows more shares sent than accepted
        s.miner.out.wait_line(STATUS_RE, timeout=h.T_SHARES, start=s.miner.out.mark())

        # The watchdog goes on while the threads work: three more pings within about ten seconds.
        pings = len(notify.times(WATCHDOG))
        notify.wait("3 more WATCHDOG=1", lambda: len(notify.times(WATCHDOG)) >= pings + 3, 12)
        self.assertTrue(s.miner.alive())

        # One STATUS= per status line, in order, with that line's figures and the pool. The
        # miner tells the manager before it prints the line: once it has ended, every line
        # printed has its STATUS=, and one more may have come whose line it had no time to print.
        s.miner.stop()
        lines = s.miner.out.find(STATUS_RE)
        notify.wait("a STATUS= per status line", lambda: len(notify.texts(STATUS_PREFIX)) >= len(lines), h.T_QUICK)
        statuses = notify.texts(STATUS_PREFIX)
        self.assertTrue(len(lines) <= len(statuses) <= len(lines) + 1, (statuses, [l.text for l in lines]))
        for text, line in zip(statuses, lines):
            _, rate, accepted, sent, height = STATUS_RE.fullmatch(line.text).groups()
            self.assertEqual(text, STATUS_PREFIX + SERVICE_STATUS.format(
                float(rate), int(accepted), int(sent), int(height), s.address), line.text)
        reported = [STATUS_RE.fullmatch(line.text).groups() for line in lines]
        self.assertTrue(any(int(sent) > int(accepted) > 0 and int(height) == job.height
                            for _, _, accepted, sent, height in reported),
                        "no report on the job with shares sent and fewer accepted: %r" % statuses)
        self.assertEqual(notify.texts(READY), [READY])
        self.assertEqual(set(notify.texts()) - set(statuses), {READY, WATCHDOG})


class WatchdogVariables(unittest.TestCase):
    """Miners whose pool never answers (the watcher runs all the same), their standard
    output in a file, so that what was written before READY=1 can be read exactly when
    it arrives. A table of environments: whether WATCHDOG=1 must come. Those that must
    not are watched, from their READY=1 on, at least as long as those that must took
    to ping three times."""

    CASES = [
        ({}, False),
        ({"WATCHDOG_USEC": WATCHDOG_USEC}, True),
        ({"WATCHDOG_USEC": WATCHDOG_USEC, "WATCHDOG_PID": "self"}, True),
        ({"WATCHDOG_USEC": WATCHDOG_USEC, "WATCHDOG_PID": "1"}, False),   # meant for another process
        ({"WATCHDOG_USEC": "0"}, False),
    ]
    PINGS = 3   # pings due about every second

    def start(self, folder, index, extra):
        """(process, notify socket, pool address, what stdout held at READY=1)."""
        pool = "127.0.0.1:%d" % m.free_port()
        output_path = os.path.join(folder, "stdout-%d" % index)
        at_ready = []

        def on_message(text):
            if text == READY:
                with open(output_path, encoding="utf-8") as f:
                    at_ready.append(f.read())

        notify = NotifySocket(self, on_message)
        env = m.monitoring_env(NOTIFY_SOCKET=notify.path, **extra)
        args = [h.MINER] + h.pool_args(pool, 1, "notify")
        with open(output_path, "w") as stdout:
            if env.get("WATCHDOG_PID") == "self":
                # The variable must hold the miner's own PID: exec through a shell that sets it.
                env.pop("WATCHDOG_PID")
                args = ["sh", "-c", 'WATCHDOG_PID=$$ exec "$@"', "sh"] + args
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                                    env=env)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.kill)
        m.log("started miner pid %d: %s" % (proc.pid, " ".join(args)))
        return proc, notify, pool, at_ready

    def test_ready_after_the_banner_and_watchdog_only_when_asked(self):
        folder = tempfile.TemporaryDirectory(prefix="notify-out-")
        self.addCleanup(folder.cleanup)
        runs = [self.start(folder.name, i, extra) for i, (extra, _) in enumerate(self.CASES)]
        # Before its banner each miner checks its hashing on a light cache of its own,
        # all five at once here: a context build's time, and a start's.
        for proc, notify, pool, at_ready in runs:
            notify.wait("READY=1", lambda n=notify: READY in n.texts(), h.T_BUILD + h.T_START)
        span = 0.0   # from READY=1 to the last of PINGS pings, in the slowest miner that pings
        for (extra, pings), (proc, notify, pool, at_ready) in zip(self.CASES, runs):
            if pings:
                notify.wait("%d WATCHDOG=1" % self.PINGS,
                            lambda n=notify: len(n.times(WATCHDOG)) >= self.PINGS, h.T_QUICK)
                span = max(span, notify.times(WATCHDOG)[self.PINGS - 1] - notify.times(READY)[0])
        for (extra, pings), (proc, notify, pool, at_ready) in zip(self.CASES, runs):
            if not pings:
                time.sleep(max(0.0, notify.times(READY)[0] + span - time.monotonic()))
        for (extra, pings), (proc, notify, pool, at_ready) in zip(self.CASES, runs):
            with self.subTest(environment=extra):
                self.assertIsNone(proc.poll(), "the miner ended")
                self.assertEqual(notify.texts(READY), [READY])
                self.assertEqual(len(at_ready), 1)
                self.assertTrue(at_ready[0].startswith(pool_banner(pool, "notify", 1)),
                                "standard output when READY=1 came: %r" % at_ready[0])
                count = len(notify.times(WATCHDOG))
                if pings:
                    self.assertGreaterEqual(count, self.PINGS, notify.messages)
                else:
                    self.assertEqual(count, 0, notify.messages)
                self.assertEqual(set(notify.texts()) - {READY, WATCHDOG}, set())


if __name__ == "__main__":
    unittest.main()
