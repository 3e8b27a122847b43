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
from miner_texts import (BACKUP_POOL_INVALID, CLOSED, CONFIG_FILE_ERROR, CONFIG_NEEDS_RESTART,  # noqa: E402
                         CONFIG_TOO_BIG, CONFIG_NEEDS_VALUE, CONFIG_NOT_JSON, CONFIG_NOT_OBJECT, CONFIG_NOTHING_TO_RELOAD,
                         CONFIG_RELOAD_FAILED, CONFIG_RELOADED, CONFIG_UNKNOWN_KEY, CONFIG_UNREADABLE,
                         CONFIG_WANTS_FLAG, CONFIG_WANTS_INTEGER, CONFIG_WANTS_TEXT, CONFIG_WANTS_TEXTS,
                         CONNECTION_REFUSED, NO_SUCH_FILE, RETRY, SYSTEM_ERROR, THREADS_NOT_A_NUMBER,
                         UNREACHABLE, USAGE, pool_banner)

IS_A_DIRECTORY = SYSTEM_ERROR.format("Is a directory", 21)


class ConfigDir:
    """A scratch directory for the test's configuration files."""

    def __init__(self, test):
        self.dir = tempfile.TemporaryDirectory(prefix="quenmar-config-")
        test.addCleanup(self.dir.cleanup)

    def write(self, text, name="miner.json"):
        path = os.path.join(self.dir.name, name)
        # Replaced whole, as an editor saving the file would.
        with open(path + ".new", "w", encoding="utf-8") as file:
            file.write(text if isinstance(text, str) else json.dumps(text))
        os.replace(path + ".new", path)
        return path


class FileErrors(unittest.TestCase):
    # (file text, error after "--config <file>: "); None: the file does not exist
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
        (None, CONFIG_UNREADABLE.format(NO_SUCH_FILE)),
        ("directory", CONFIG_UNREADABLE.format(IS_A_DIRECTORY)),
    ]

    def check_error(self, args, message):
        miner = h.run_miner(self, args, timeout=h.T_QUICK)
        self.assertEqual(miner.returncode, 2)
        self.assertEqual(miner.out.raw(), "")
        self.assertEqual(miner.err.raw(), message + "\n\n" + USAGE + "\n")

    def test_errors_name_the_file_and_exit_2(self):
        files = ConfigDir(self)
        for text, reason in self.CASES:
            with self.subTest(text=text):
                if text is None:
                    path = os.path.join(files.dir.name, "missing.json")
                elif text == "directory":
                    path = files.dir.name
                else:
                    path = files.write(text)
                self.check_error(["--config", path, "--light"], CONFIG_FILE_ERROR.format(path, reason))

    def test_values_get_the_command_line_checks(self):
        files = ConfigDir(self)
        path = files.write({"pool": "127.0.0.1:1", "backup-pool": "nocolon"})
        self.check_error(["--config", path], BACKUP_POOL_INVALID.format("nocolon"))
        path = files.write({"pool": "127.0.0.1:1", "threads": -1})
        self.check_error(["--config", path], THREADS_NOT_A_NUMBER)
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
        # The current connection stays: no end, no second connection.
        with self.assertRaises(TimeoutError):
            conn.read_line(timeout=1.5)
        self.assertEqual(len(first.accepted) + len(second.accepted), 1)

        conn.close()
        self.miner.out.wait_line(CLOSED, start=mark)
        self.assertEqual(login_worker(self, second.accept()), "dopo")
        self.assertEqual(len(first.accepted), 1)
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
        self.miner.out.wait_line(CONFIG_NEEDS_RESTART.format("large-pages", "false"), start=mark)
        self.assertEqual(self.miner.out.texts(mark), [
            CONFIG_RELOADED.format(self.path),
            CONFIG_NEEDS_RESTART.format("threads", 1),
            CONFIG_NEEDS_RESTART.format("light", "true"),
            CONFIG_NEEDS_RESTART.format("large-pages", "false"),
        ])

        conn.close()
        self.assertEqual(login_worker(self, pool.accept()), "resta")
        self.assertTrue(self.miner.alive())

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


if __name__ == "__main__":
    unittest.main()
