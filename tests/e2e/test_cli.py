"""Command line of the real binary: errors end with status 2 and the usage text,
and a valid pool-mode command line prints the banner that matches its options."""

import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import miner_harness as h  # noqa: E402


class CommandLineErrors(unittest.TestCase):
    CASES = [
        ([], "manca --pool <host:porta>"),
        (["--pool"], "--pool vuole host:porta"),
        (["--pool", "127.0.0.1:1", "--threads", "--light"], "--threads: numero non valido"),
        (["--pool", "127.0.0.1:1", "--threads", "-4"], "--threads: numero non valido"),
        (["--light", "--help", "--pool"], "opzione sconosciuta: --help"),
        (["--pool", "127.0.0.1:1", "--worker"], "--worker vuole un nome"),
    ]

    def test_errors_exit_2_with_usage_on_stderr_only(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                # subprocess.run kills the child by its PID should it not end in time.
                result = subprocess.run([h.MINER] + args, stdin=subprocess.DEVNULL, capture_output=True,
                                        env=h.miner_env(), timeout=h.T_QUICK)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, message.encode() + b"\n\n" + h.USAGE)


SPAWN_FAILED = re.compile(rb"\[!!\] failed to spawn thread: [^\n]+ \(os error [0-9]+\)\n")


@unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"),
                 "the sanitizer runtimes end the process at their own thread limit")
class ThreadCounts(unittest.TestCase):
    """Any count is accepted on the command line; one the system cannot start ends the
    program with status 1 and the system's reason, never with an abort."""

    def check_refused(self, result, stdout_start):
        self.assertEqual(result.returncode, 1, result.stderr[-300:])
        self.assertIsNotNone(SPAWN_FAILED.fullmatch(result.stderr), result.stderr[-300:])
        self.assertTrue(result.stdout.startswith(stdout_start), result.stdout[:300])

    def test_benchmark(self):
        for count in ("1000000000000", "18446744073709551615"):
            with self.subTest(count=count):
                result = subprocess.run([h.MINER, "--benchmark", "0", "--light", "--threads", count],
                                        stdin=subprocess.DEVNULL, capture_output=True, env=h.miner_env(),
                                        timeout=300)
                self.check_refused(result, ("== Benchmark RandomX ==\n  thread  : %s\n" % count).encode())

    def test_pool_mode(self):
        pool = h.start_pool(self)
        address = h.address_of(pool)
        result = subprocess.run([h.MINER] + h.pool_args(address, 1000000000000, "e2e"), stdin=subprocess.DEVNULL,
                                capture_output=True, env=h.miner_env(), timeout=300)
        self.check_refused(result, h.expected_banner(address, "e2e", 1000000000000))
        conn = pool.accept(timeout=h.T_QUICK)   # the threads start after the login
        self.assertEqual(conn.read_line(timeout=h.T_QUICK), h.login_bytes("", "e2e"))


class Banner(unittest.TestCase):
    def test_banner_follows_options_and_environment(self):
        # The worker name comes from COMPUTERNAME before HOSTNAME; with --large-pages the
        # advice line is left out. Nothing listens on the port, so no job ever arrives.
        with socket.socket() as closed_port:
            closed_port.bind(("127.0.0.1", 0))   # bound but not listening: connections are refused
            address = "127.0.0.1:%d" % closed_port.getsockname()[1]
            miner = h.start_miner(self, ["--pool", address, "--threads", "1", "--light", "--large-pages"],
                                  env=h.miner_env(COMPUTERNAME="pc-ü", HOSTNAME="host-x"))
            miner.wait_line("out", b"", timeout=h.T_START)   # the banner's last line
            first_error = miner.wait_line("err", lambda text: text.startswith(b"[!!] "), timeout=h.T_START)
            self.assertEqual(first_error.text, (
                "[!!] pool irraggiungibile (%s): Connection refused (os error 111) — riprovo fra 1s"
                % address).encode())
            self.assertEqual(miner.raw("out"), h.expected_banner(address, "pc-ü", 1, large_pages=True))


if __name__ == "__main__":
    unittest.main()
