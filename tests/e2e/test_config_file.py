"""--config FILE against the real binary: the file's errors end with status 2 like
the command line's, the command line wins over the file, and SIGHUP rereads the
file for the next connection without dropping the current one or ending the miner."""

import json
import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import without_status  # noqa: E402
from miner_texts import (BACKUP_POOL_INVALID, CACHE_ALLOC_FAILED, CLOSED, CONFIG_FILE_ERROR,  # noqa: E402
                         CONFIG_NEEDS_RESTART, CONFIG_NOT_REGULAR, CONFIG_NUMBER_OUT_OF_RANGE, CONFIG_REPEATED_KEY,
                         CONFIG_TOO_BIG, CONFIG_TOO_DEEP, CONFIG_NEEDS_VALUE, CONFIG_NOT_JSON, CONFIG_NOT_OBJECT,
                         CONFIG_NOTHING_TO_RELOAD, CONFIG_RELOAD_FAILED, CONFIG_RELOADED, CONFIG_UNKNOWN_KEY,
                         CONFIG_UNREADABLE, CONFIG_WANTS_FLAG, CONFIG_WANTS_INTEGER, CONFIG_WANTS_TEXT,
                         CONFIG_WANTS_TEXTS, CONNECTION_REFUSED, JOB_BUILD_FAILED, JOB_REJECTED, LOGIN_ACCEPTED_RE,
                         NO_SUCH_FILE, RETRY, STARTUP_CHECK_NOT_RUN, THREADS_NOT_A_NUMBER, UNREACHABLE, USAGE,
                         pool_banner)

# A backup-pool list nested far deeper than the stack could follow (about 300 KB).
DEEP_NESTING = '{"pool": "127.0.0.1:1", "backup-pool": %s%s}' % ("[" * 150000, "]" * 150000)


class ConfigDir:
    """A scratch directory for the test's configuration files."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory(prefix="quenmar-config-")
        test.addCleanup(self.dir.cleanup)

    def write(self, text, name="miner.json"):
        path = self.path(name)
        # Replaced whole, as an editor saving the file would.
        with open(path + ".new", "w", encoding="utf-8") as file:
            file.write(text if isinstance(text, str) else json.dumps(text))
        os.replace(path + ".new", path)
        return path

    def fifo(self, name="miner.json"):
        """A FIFO in the file's place, which nobody ever writes to."""
        path = self.path(name)
        if os.path.lexists(path):
            os.remove(path)
        os.mkfifo(path)
        return path

    def path(self, name="miner.json"):
        return os.path.join(self.dir.name, name)


class FileErrors(unittest.TestCase):
    # (file text, error after "--config <file>: "); None: the file does not exist;
    # "directory" and "fifo": the path is one
    CASES = [
        ('{"pool": "127.0.0.1:1", "treads": 2}', CONFIG_UNKNOWN_KEY.format("treads")),
        ('{"pool": "127.0.0.1:1", "benchmark": 5}', CONFIG_UNKNOWN_KEY.format("benchmark")),
        ('{"pool": 3333}', CONFIG_WANTS_TEXT.format("pool")),
        ('{"pool": "127.0.0.1:1", "threads": "2"}', CONFIG_WANTS_INTEGER.format("threads")),
        ('{"pool": "127.0.0.1:1", "light": "yes"}', CONFIG_WANTS_FLAG.format("light")),
        ('{"pool": "127.0.0.1:1", "backup-pool": [1]}', CONFIG_WANTS_TEXTS.format("backup-pool")),
        ('{\n  "pool": "127.0.0.1:1"\n  "light": true\n}', CONFIG_NOT_JSON.format(3, 9)),   # where the parser stopped: the end of "light"
        ('pool = "127.0.0.1:1"', CONFIG_NOT_JSON.format(1, 1)),
        ('["--pool", "127.0.0.1:1"]', CONFIG_NOT_OBJECT),
        ('{"pool": "127.0.0.1:1", "worker": "%s"}' % ("w" * (1 << 20)), CONFIG_TOO_BIG),
        ('{"pool": "127.0.0.1:1", "failback": 1e400}', CONFIG_NUMBER_OUT_OF_RANGE),
        ('{"pool": "127.0.0.1:1", "threads": 1, "threads": 2}', CONFIG_REPEATED_KEY.format("threads")),
        (DEEP_NESTING, CONFIG_TOO_DEEP.format(8)),
        (None, CONFIG_UNREADABLE.format(NO_SUCH_FILE)),
        ("directory", CONFIG_NOT_REGULAR),
        ("fifo", CONFIG_NOT_REGULAR),   # refused at once: nobody will ever write to it
    ]

    def check_error(self, args, message):
        miner = h.run_miner(self, args, timeout=h.T_QUICK)
        self.assertEqual(miner.returncode, 2)
        self.assertEqual(miner.out.raw(), "")
        self.assertEqual(miner.err.raw(), message + "\n\n" + USAGE + "\n")

    def test_errors_name_the_file_and_exit_2(self):
        files = ConfigDir(self)
        for text, reason in self.CASES:
            with self.subTest(text=text if text is None or len(text) < 100 else text[:100]):
                if text is None:
                    path = files.path("missing.json")
                elif text == "directory":
                    path = files.dir.name
                elif text == "fifo":
                    path = files.fifo("fifo.json")
                else:
                    path = files.write(text)
                self.check_error(["--config", path, "--light"], CONFIG_FILE_ERROR.format(path, reason))

    def test_values_get_the_command_line_checks_and_name_the_file(self):
        files = ConfigDir(self)
        path = files.write({"pool": "127.0.0.1:1", "backup-pool": "nocolon"})
        self.check_error(["--config", path], CONFIG_FILE_ERROR.format(path, BACKUP_POOL_INVALID.format("nocolon")))
        path = files.write({"pool": "127.0.0.1:1", "threads": -1})
        self.check_error(["--config", path], CONFIG_FILE_ERROR.format(path, THREADS_NOT_A_NUMBER))
        # The command line's own word is named as it always was.
        path = files.write({"pool": "127.0.0.1:1", "threads": 1})
        self.check_error(["--config", path, "--threads", "-1"], THREADS_NOT_A_NUMBER)
        self.check_error(["--light", "--config"], CONFIG_NEEDS_VALUE)


class FileAndCommandLine(unittest.TestCase):
    def test_command_line_wins_and_replaces_lists(self):
        file_pool, cli_pool = h.refusing_address(self), h.refusing_address(self)
        files = ConfigDir(self)
        path = files.write({"pool": file_pool, "worker": "dal-file", "threads": 1, "light": True,
                            "backup-pool": ["127.0.0.1:7", "127.0.0.1:8"]})
        miner = h.start_miner(self, ["--config", path, "--pool", cli_pool, "--backup-pool", "127.0.0.1:9"])
        miner.out.wait_line("", timeout=h.T_START)   # the banner's last line
        first_error = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.T_START)
        self.assertEqual(first_error.text, RETRY.format(UNREACHABLE.format(cli_pool, CONNECTION_REFUSED), 1))
        miner.stop()   # then standard output is read whole: the banner and nothing else
        self.assertEqual(miner.out.raw(), pool_banner(cli_pool, "dal-file", 1, backups=["127.0.0.1:9"]))


def login_worker(test, conn):
    line = conn.read_line(timeout=h.T_START)
    test.assertIsNotNone(line, "connection ended before the login")
    message = json.loads(line)
    test.assertEqual(message.get("method"), "login", line)
    return message["params"].get("worker")


class Reload(unittest.TestCase):
    def start(self, settings):
        self.files = ConfigDir(self)
        self.path = self.files.write(settings)
        self.miner = h.start_miner(self, ["--config", self.path])
        self.miner.out.wait_line("", timeout=h.T_START)

    def hangup(self):
        os.kill(self.miner.pid, signal.SIGHUP)

    def test_new_pool_list_from_the_next_connection(self):
        first, second = h.Listener(self), h.Listener(self)
        self.start({"pool": "127.0.0.1:%d" % first.port, "worker": "prima", "threads": 1, "light": True})
        conn = first.accept()
        self.assertEqual(login_worker(self, conn), "prima")

        self.files.write({"pool": "127.0.0.1:%d" % second.port, "worker": "dopo", "threads": 1, "light": True})
        mark = self.miner.out.mark()
        self.hangup()
        self.miner.out.wait_line(CONFIG_RELOADED.format(self.path), start=mark)
        # The current connection stays: no end, no second connection. (Watched for its end,
        # not for its lines: the reporter's stat line may come meanwhile.)
        self.assertFalse(conn.wait_closed(1.5), "the reload ended the current connection")
        self.assertEqual(len(first.accepted) + len(second.accepted), 1)

        conn.close()
        self.miner.out.wait_line(CLOSED, start=mark)
        self.assertEqual(login_worker(self, second.accept()), "dopo")
        self.assertEqual(len(first.accepted), 1)
        self.miner.stop()   # then standard error is read whole
        self.assertEqual(self.miner.err.raw(), "")

    def test_broken_file_and_restart_only_changes_keep_the_running_settings(self):
        pool = h.Listener(self)
        address = "127.0.0.1:%d" % pool.port
        self.start({"pool": address, "worker": "resta", "threads": 1, "light": True})
        conn = pool.accept()
        self.assertEqual(login_worker(self, conn), "resta")

        self.files.write('{"pool": "127.0.0.1:1",\n  "worker": }')
        self.hangup()
        line = self.miner.err.wait_line(h.starting_with("[!!] "))
        self.assertEqual(line.text, CONFIG_RELOAD_FAILED.format(self.path, CONFIG_NOT_JSON.format(2, 13)))

        self.files.write({"pool": address, "worker": "resta", "threads": 2, "light": False, "large-pages": True})
        mark = self.miner.out.mark()
        self.hangup()
        last = self.miner.out.wait_line(CONFIG_NEEDS_RESTART.format("large-pages", "false"), start=mark)
        # The reporter's status line may fall anywhere among them.
        self.assertEqual(without_status(self.miner.out.texts(mark, until=last)), [
            CONFIG_RELOADED.format(self.path),
            CONFIG_NEEDS_RESTART.format("threads", 1),
            CONFIG_NEEDS_RESTART.format("light", "true"),
            CONFIG_NEEDS_RESTART.format("large-pages", "false"),
        ])

        conn.close()
        self.assertEqual(login_worker(self, pool.accept()), "resta")
        self.assertTrue(self.miner.alive())

    def test_files_the_reader_refuses_leave_the_miner_and_its_reload_thread_alive(self):
        pool = h.Listener(self)
        address = "127.0.0.1:%d" % pool.port
        settings = {"pool": address, "worker": "resta", "threads": 1, "light": True}
        self.start(settings)
        conn = pool.accept()
        self.assertEqual(login_worker(self, conn), "resta")
        # (how the file is made bad, the reload's error); the FIFO last, then a good
        # file: its reload shows that the thread did not stay blocked on the FIFO.
        cases = [
            (lambda: self.files.write('{"pool": "%s", "failback": 1e400}' % address), CONFIG_NUMBER_OUT_OF_RANGE),
            (lambda: self.files.write(DEEP_NESTING), CONFIG_TOO_DEEP.format(8)),
            (lambda: self.files.fifo(), CONFIG_NOT_REGULAR),
        ]
        for make_bad, reason in cases:
            with self.subTest(reason=reason):
                make_bad()
                mark = self.miner.err.mark()
                self.hangup()
                line = self.miner.err.wait_line(h.starting_with("[!!] "), start=mark)
                self.assertEqual(line.text, CONFIG_RELOAD_FAILED.format(self.path, reason))
                self.assertTrue(self.miner.alive())

        self.files.write(settings)
        mark = self.miner.out.mark()
        self.hangup()
        self.miner.out.wait_line(CONFIG_RELOADED.format(self.path), start=mark)
        self.assertTrue(self.miner.alive())
        self.assertEqual(len(pool.accepted), 1)

    def test_without_config_the_miner_goes_on(self):
        address = h.refusing_address(self)
        miner = h.start_miner(self, h.pool_args(address))
        miner.out.wait_line("", timeout=h.T_START)
        for _ in range(2):
            mark = miner.out.mark()
            os.kill(miner.pid, signal.SIGHUP)
            miner.out.wait_line(CONFIG_NOTHING_TO_RELOAD, start=mark)
        # Still trying the pool after the signals.
        mark = miner.err.mark()
        miner.err.wait_line(h.starting_with("[!!] "), start=mark, timeout=h.T_START)
        self.assertTrue(miner.alive())

    def test_benchmark_ignores_it(self):
        miner = h.start_miner(self, ["--benchmark", "1", "--light", "--threads", "1"])
        miner.out.wait_line("", timeout=h.T_START)   # the banner's last line
        os.kill(miner.pid, signal.SIGHUP)
        miner.wait_exit(h.T_BUILD)
        self.assertEqual(miner.returncode, 0, miner.describe())
        self.assertEqual(miner.err.raw(), "")


@unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"), "sanitizers reserve far more address space than the limit")
class StartupCheckWithoutMemory(unittest.TestCase):
    def test_a_check_that_cannot_run_is_said_and_mining_goes_on(self):
        # 256 MiB of address space: no room for the check's cache, nor for a job's.
        pool = h.start_pool(self, serve=True)
        miner = h.start_miner(self, h.pool_args(h.address_of(pool), 1, "e2e"), address_space=256 << 20)
        line = miner.err.wait_line(h.starting_with("[!!] "), timeout=h.T_START)
        self.assertEqual(line.text, STARTUP_CHECK_NOT_RUN.format(CACHE_ALLOC_FAILED))
        miner.out.wait_line(LOGIN_ACCEPTED_RE, timeout=h.T_START)
        # As without the check: each job says it, and the miner waits for the next.
        line = miner.err.wait_line(h.starting_with("[!!] "), start=line.index + 1, timeout=h.T_START)
        self.assertEqual(line.text, JOB_REJECTED.format(JOB_BUILD_FAILED.format(CACHE_ALLOC_FAILED)))
        self.assertTrue(miner.alive())


if __name__ == "__main__":
    unittest.main()
