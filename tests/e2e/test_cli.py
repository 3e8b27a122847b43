"""Command line of the real binary: errors end with status 2 and the usage text,
and a valid pool-mode command line prints the banner that matches its options."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import (ADDRESS_NEEDS_VALUE, ARGUMENT_NOT_UTF8, BACKUP_POOL_INVALID,  # noqa: E402
                         BACKUP_POOL_NEEDS_VALUE, BENCH_THREADS, CPU_AFFINITY_INVALID, CPU_AFFINITY_NEEDS_VALUE,
                         CPU_AFFINITY_UNAVAILABLE, CPU_PRIORITY_INVALID, CPU_PRIORITY_NEEDS_VALUE, BENCH_TITLE, CONNECTION_REFUSED, ERROR_TAG,
                         FAILED_SPAWN_RE, FINGERPRINT_INVALID, FINGERPRINT_NEEDS_VALUE, FINGERPRINT_POOL_INVALID, HELP,
                         HTTP_INVALID, HTTP_NEEDS_VALUE, HTTP_NOT_LOOPBACK, HTTP_WITH_BENCHMARK,
                         INVALID_SOCKET_ADDRESS, MISSING_POOL, NO_SUCH_FILE, OPTION_NEEDS_NUMBER, OPTION_NOT_A_NUMBER,
                         POOL_NEEDS_VALUE, PROXY_INVALID, PROXY_LOGIN_INVALID, PROXY_NEEDS_VALUE,
                         PROXY_PASSWORD_EMPTY, PROXY_PASSWORD_MISSING, PROXY_PASSWORD_TOO_LONG, PROXY_USER_EMPTY,
                         PROXY_USER_TOO_LONG, RETRY, THREADS_NEEDS_VALUE, THREADS_NOT_A_NUMBER,
                         TLS_CA_NEEDS_VALUE, TLS_CA_UNREADABLE, TLS_POOL_NEEDS_PORT, UNKNOWN_OPTION,
                         UNREACHABLE, USAGE, VERSION, VERSION_BUILD, WORKER_NEEDS_VALUE, line_re, pool_banner)


class CommandLineErrors(unittest.TestCase):
    CASES = [
        ([], MISSING_POOL),
        (["--pool"], POOL_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--threads", "--light"], THREADS_NOT_A_NUMBER),
        (["--pool", "127.0.0.1:1", "--threads", "-4"], THREADS_NOT_A_NUMBER),
        (["--light", "--hepl", "--pool"], UNKNOWN_OPTION.format("--hepl")),
        (["--pool", "127.0.0.1:1", "--worker"], WORKER_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--backup-pool", "nocolon"], BACKUP_POOL_INVALID.format("nocolon")),
        (["--pool", "127.0.0.1:1", "--backup-pool", ""], BACKUP_POOL_INVALID.format("")),
        (["--pool", "127.0.0.1:1", "--backup-pool", ":3333"], BACKUP_POOL_INVALID.format(":3333")),
        (["--benchmark", "1", "--light", "--http", "127.0.0.1:9100"], HTTP_WITH_BENCHMARK),
        (["--pool", "127.0.0.1:1", "--http", "127.0.0.1:+9100"], HTTP_INVALID.format("127.0.0.1:+9100")),
        (["--pool", "tls://pool.example"], TLS_POOL_NEEDS_PORT.format("--pool", "tls://pool.example")),
        (["--pool", "127.0.0.1:1", "--tls-fingerprint", "ab:cd"], FINGERPRINT_INVALID.format("ab:cd")),
        (["--pool", "127.0.0.1:1", "--tls-ca", "/nonexistent/ca.pem"],
         TLS_CA_UNREADABLE.format("/nonexistent/ca.pem", NO_SUCH_FILE)),
        (["--pool", "127.0.0.1:1", "--proxy", "127.0.0.1"], PROXY_INVALID),
        # Every other command-line error text, once each.
        (["--pool", "127.0.0.1:1", "--w\udcffrker"], ARGUMENT_NOT_UTF8.format(3)),   # the byte 0xff
        (["--pool", "127.0.0.1:1", "--address"], ADDRESS_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--threads"], THREADS_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--backup-pool"], BACKUP_POOL_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--idle-timeout"], OPTION_NEEDS_NUMBER.format("--idle-timeout")),
        (["--pool", "127.0.0.1:1", "--failback", "x"], OPTION_NOT_A_NUMBER.format("--failback")),
        (["--pool", "127.0.0.1:1", "--http"], HTTP_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--http", "192.0.2.7:9100"], HTTP_NOT_LOOPBACK.format("192.0.2.7:9100")),
        (["--pool", "127.0.0.1:1", "--tls-ca"], TLS_CA_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--tls-fingerprint"], FINGERPRINT_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--proxy"], PROXY_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--tls-fingerprint", "nocolon=AB:CD"],
         FINGERPRINT_POOL_INVALID.format("nocolon=AB:CD")),
        (["--pool", "127.0.0.1:1", "--proxy", "socks5://:s3greto@127.0.0.1:1080"],
         PROXY_LOGIN_INVALID.format(PROXY_USER_EMPTY)),
        (["--pool", "127.0.0.1:1", "--proxy", "socks5://minatore:@127.0.0.1:1080"],
         PROXY_LOGIN_INVALID.format(PROXY_PASSWORD_EMPTY)),
        (["--pool", "127.0.0.1:1", "--proxy", "socks5://minatore@127.0.0.1:1080"],
         PROXY_LOGIN_INVALID.format(PROXY_PASSWORD_MISSING)),
        (["--pool", "127.0.0.1:1", "--proxy", "socks5://%s:s3greto@127.0.0.1:1080" % ("u" * 256)],
         PROXY_LOGIN_INVALID.format(PROXY_USER_TOO_LONG)),
        (["--pool", "127.0.0.1:1", "--proxy", "socks5://minatore:%s@127.0.0.1:1080" % ("p" * 256)],
         PROXY_LOGIN_INVALID.format(PROXY_PASSWORD_TOO_LONG)),
        (["--pool", "127.0.0.1:1", "--cpu-priority"], CPU_PRIORITY_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--cpu-priority", "6"], CPU_PRIORITY_INVALID.format("6")),
        (["--pool", "127.0.0.1:1", "--cpu-affinity"], CPU_AFFINITY_NEEDS_VALUE),
        (["--pool", "127.0.0.1:1", "--cpu-affinity", "2-1"], CPU_AFFINITY_INVALID.format("2-1")),
        # This process's own CPUs are the ones allowed (the tests run on CPUs 0 and 1 at most).
        (["--benchmark", "0", "--cpu-affinity", "0,4095"],
         CPU_AFFINITY_UNAVAILABLE.format(4095, ",".join(str(c) for c in sorted(os.sched_getaffinity(0))))),
    ]

    def test_errors_exit_2_with_usage_on_stderr_only(self):
        miners = [(args, message, h.start_miner(self, args)) for args, message in self.CASES]   # side by side
        for args, message, miner in miners:
            with self.subTest(args=args):
                miner.wait_exit(h.T_QUICK)
                self.assertEqual(miner.returncode, 2)
                self.assertEqual(miner.out.raw(), "")
                self.assertEqual(miner.err.raw(), message + "\n\n" + USAGE + "\n")

    def test_pool_form_is_left_to_the_connect(self):
        # Only backups are checked at start: a --pool of a bad form is one more unreachable pool.
        miner = h.start_miner(self, ["--pool", "nocolon", "--backup-pool", "127.0.0.1:1", "--threads", "1", "--light"])
        first_error = miner.err.wait_line(h.starting_with(ERROR_TAG + " "), timeout=h.T_START)
        self.assertEqual(first_error.text, RETRY.format(UNREACHABLE.format("nocolon", INVALID_SOCKET_ADDRESS), 1))


def project_version():
    top = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "CMakeLists.txt")
    with open(top, encoding="utf-8") as cmake:
        return re.search(r"project\(\S+\s+VERSION\s+([0-9.]+)", cmake.read()).group(1)


class HelpAndVersion(unittest.TestCase):
    HELP_OUT = USAGE + "\n" + HELP + "\n"
    VERSION_FIRST = VERSION.format(project_version()) + "\n"
    # The first of the two wins wherever it stands: as another option's value,
    # after an error, before a word that is not UTF-8.
    CASES = [
        (["--help"], HELP_OUT),
        (["--pool", "--help"], HELP_OUT),
        (["--threads", "x", "--unknown", "--help", "--version"], HELP_OUT),
        ([os.fsdecode(b"\xff"), "--help"], HELP_OUT),
        (["--version"], VERSION_FIRST),
        (["--benchmark", "1", "--version", "--help"], VERSION_FIRST),
    ]

    def test_status_0_on_stdout_only(self):
        for args, expected in self.CASES:
            with self.subTest(args=args):
                miner = h.run_miner(self, args, timeout=h.T_QUICK)
                self.assertEqual(miner.returncode, 0)
                self.assertEqual(miner.err.raw(), "")
                if expected is self.HELP_OUT:
                    self.assertEqual(miner.out.raw(), expected)
                else:
                    self.assertTrue(miner.out.raw().startswith(expected), miner.out.raw())
                    self.assertEqual(miner.out.raw().count("\n"), 2, miner.out.raw())
                    build = miner.out.texts()[1]
                    self.assertIsNotNone(line_re(VERSION_BUILD, *[r"\S.*"] * 4).fullmatch(build), build)


class CommandLineTextRecord(unittest.TestCase):
    """Every command-line text of texts.hpp is in miner_texts and checked against the binary
    by a test here (or in test_config_file.py; --tls-ca's file in test_tls.py; --http at run time
    in test_http.py). The header is read only to find the texts: what the binary must print
    comes from miner_texts alone."""

    ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    CHECKING_FILES = (os.path.join("tests", "e2e", "test_cli.py"), os.path.join("tests", "e2e", "test_config_file.py"),
                      os.path.join("tests", "e2e", "test_tls.py"), os.path.join("tests", "monitoring", "test_http.py"))

    def command_line_texts(self, section="Command line"):
        with open(os.path.join(self.ROOT, "common", "src", "texts.hpp"), encoding="utf-8") as header:
            section = header.read().split("// ---- %s\n" % section, 1)[1].split("\n// ---- ", 1)[0]
        found = re.findall(r'inline constexpr char \w+\[\] =\s*((?:"[^"\\]*"\s*)+);', section)
        return ["".join(re.findall(r'"([^"\\]*)"', literals)) for literals in found]

    def test_every_help_text_is_in_the_recorded_help(self):
        """--help is put together from the option table; each of its pieces is in HELP
        (test_status_0_on_stdout_only checks HELP against the binary)."""
        texts = self.command_line_texts("--help")
        self.assertGreaterEqual(len(texts), 20)
        for text in texts:
            with self.subTest(text=text):
                if "{" in text:
                    continue  # the line's format
                self.assertIn(text, HELP)

    def test_every_command_line_text_is_recorded_and_checked(self):
        import miner_texts
        names = {value: name for name, value in vars(miner_texts).items()
                 if name.isupper() and isinstance(value, str)}
        checking = ""
        for path in self.CHECKING_FILES:
            with open(os.path.join(self.ROOT, path), encoding="utf-8") as source:
                checking += source.read()
        texts = self.command_line_texts()
        self.assertGreaterEqual(len(texts), 20)
        for text in texts:
            with self.subTest(text=text):
                self.assertTrue(text in names, "not in miner_texts.py")
                # Imported, and used.
                self.assertGreaterEqual(len(re.findall(r"\b%s\b" % names[text], checking)), 2, "checked by no test")


# The whole of standard error: the one line.
SPAWN_FAILED = re.compile(FAILED_SPAWN_RE.pattern + "\n")


@unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"),
                 "the sanitizer runtimes end the process at their own thread limit")
class ThreadCounts(unittest.TestCase):
    """Any count is accepted on the command line; one the system cannot start ends the
    program with status 1 and the system's reason, never with an abort.

    The miner runs in a 2 GiB address space, so that the system refuses its threads
    after a couple of hundred stacks: unbounded, it would take every process number
    of the machine (pid_max) from the other tests running beside it."""

    ADDRESS_SPACE = 2 << 30

    def check_refused(self, miner, stdout_start):
        stderr, stdout = miner.err.raw(), miner.out.raw()
        self.assertEqual(miner.returncode, 1, stderr[-300:])
        self.assertIsNotNone(SPAWN_FAILED.fullmatch(stderr), stderr[-300:])
        self.assertTrue(stdout.startswith(stdout_start), stdout[:300])

    def test_benchmark(self):
        miners = [(count, h.start_miner(self, ["--benchmark", "0", "--light", "--threads", count],
                                        address_space=self.ADDRESS_SPACE))
                  for count in ("1000000000000", "18446744073709551615")]   # side by side
        for count, miner in miners:
            with self.subTest(count=count):
                miner.wait_exit(300)
                self.check_refused(miner, BENCH_TITLE + "\n" + BENCH_THREADS.format(count) + "\n")

    def test_pool_mode(self):
        pool = h.start_pool(self)
        address = h.address_of(pool)
        miner = h.run_miner(self, h.pool_args(address, 1000000000000, "e2e"), timeout=300,
                            address_space=self.ADDRESS_SPACE)
        # A hash counter for each thread is made at start, before the banner: a count
        # too large for them is refused there, as the system refuses the threads.
        self.check_refused(miner, "")
        self.assertEqual(miner.out.raw(), "")
        self.assertEqual(pool.connections, [])


class Banner(unittest.TestCase):
    def test_banner_follows_options_and_environment(self):
        # The worker name comes from COMPUTERNAME before HOSTNAME; with --large-pages the
        # advice line is left out. Nothing listens on the port, so no job ever arrives.
        with socket.socket() as closed_port:
            closed_port.bind(("127.0.0.1", 0))   # bound but not listening: connections are refused
            address = "127.0.0.1:%d" % closed_port.getsockname()[1]
            miner = h.start_miner(self, ["--pool", address, "--threads", "1", "--light", "--large-pages"],
                                  env=h.miner_env(COMPUTERNAME="pc-ü", HOSTNAME="host-x"))
            miner.out.wait_line("", timeout=h.T_START)   # the banner's last line
            first_error = miner.err.wait_line(h.starting_with(ERROR_TAG + " "), timeout=h.T_START)
            self.assertEqual(first_error.text, RETRY.format(UNREACHABLE.format(address, CONNECTION_REFUSED), 1))
            miner.stop()   # then standard output is read whole: the banner and nothing else
            self.assertEqual(miner.out.raw(), pool_banner(address, "pc-ü", 1, large_pages=True))


if __name__ == "__main__":
    unittest.main()
