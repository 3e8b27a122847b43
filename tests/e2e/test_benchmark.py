"""Benchmark mode of the real binary: the output layout byte for byte (figures
aside), and the build failures, made real by limiting the address space."""

import os
import re
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import miner_harness as h  # noqa: E402

RATE = rb"[0-9]+\.[0-9]"
INIT = "  inizializzo RandomX… ".encode()
FALLBACK = "[ripiego] huge pages non disponibili: proseguo senza huge pages " \
           "(~20-30% di hashrate in meno, ma mina)\n".encode()
NO_CACHE = b"[!!] randomx_alloc_cache ha restituito NULL (RAM insufficiente?)\n"
ADVICE = b"  Rilancia con --threads diverso e confronta il TOTALE.\n" \
         b"  Il numero per-thread cala sempre aumentando i thread: quello\n" \
         b"  che conta e' il totale.\n"


def banner(threads, mode, secs):
    return ("== Benchmark RandomX ==\n  thread  : %d\n  modo    : %s\n  durata  : %ds\n\n"
            % (threads, mode, secs)).encode()


def run(args, address_space=None, timeout=120):
    limit = None
    if address_space is not None:
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    return subprocess.run([h.MINER] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          env=h.miner_env(), timeout=timeout, preexec_fn=limit)


def huge_pages_reserved():
    with open("/proc/sys/vm/nr_hugepages") as f:
        return int(f.read()) > 0


class Layout(unittest.TestCase):
    def check(self, result, threads, mode, secs):
        self.assertEqual(result.returncode, 0, result.stderr)
        progress = b"".join(("\r  %d/%ds…    " % (s, secs)).encode() for s in range(1, secs + 1))
        pattern = (re.escape(banner(threads, mode, secs) + INIT)
                   + RATE + rb"s\n" + re.escape(progress) + rb"\r {20}\n  \xe2\x94\x80\xe2\x94\x80 RISULTATO "
                   + rb"\xe2\x94\x80\xe2\x94\x80\n  (" + RATE + rb") H/s totali\n  (" + RATE + rb") H/s per thread\n\n"
                   + re.escape(ADVICE))
        match = re.fullmatch(pattern, result.stdout)
        self.assertIsNotNone(match, result.stdout)
        return float(match.group(1)), float(match.group(2))

    def test_zero_seconds(self):
        result = run(["--benchmark", "0", "--light", "--threads", "1"])
        self.check(result, 1, "light (~256 MB)", 0)
        self.assertEqual(result.stderr, b"")

    def test_two_seconds_on_two_threads(self):
        result = run(["--benchmark", "2", "--light", "--threads", "2", "--pool", "ignored:1"])
        total, per_thread = self.check(result, 2, "light (~256 MB)", 2)
        self.assertEqual(result.stderr, b"")
        self.assertGreater(total, 0)
        self.assertAlmostEqual(per_thread, total / 2, delta=0.06)

    def test_large_pages_without_reserved_pages_falls_back(self):
        if huge_pages_reserved():
            self.skipTest("huge pages are reserved on this machine: no fallback to see")
        result = run(["--benchmark", "0", "--light", "--threads", "1", "--large-pages"])
        self.check(result, 1, "light (~256 MB) + huge pages", 0)
        self.assertEqual(result.stderr, FALLBACK)


@unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"), "sanitizers reserve far more address space than the limit")
class BuildFailures(unittest.TestCase):
    """Address space too small for the cache (256 MiB) or the dataset (2 GiB)."""

    def test_no_room_for_the_cache(self):
        result = run(["--benchmark", "5", "--light", "--threads", "1"], address_space=200 << 20)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, banner(1, "light (~256 MB)", 5) + INIT + b"\n" + NO_CACHE)
        self.assertEqual(result.stderr, b"")

    def test_no_room_for_the_cache_with_large_pages_gives_advice(self):
        if huge_pages_reserved():
            self.skipTest("huge pages are reserved on this machine")
        result = run(["--benchmark", "5", "--light", "--threads", "1", "--large-pages"], address_space=200 << 20)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, banner(1, "light (~256 MB) + huge pages", 5) + INIT + b"\n" + NO_CACHE
                         + b"     Prova senza --large-pages, o configurale (tuning_cpu.sh).\n")
        self.assertEqual(result.stderr, FALLBACK)

    def test_no_room_for_the_dataset(self):
        result = run(["--benchmark", "5", "--threads", "1"], address_space=1 << 30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, banner(1, "full-mem (~2 GB)", 5) + INIT + b"\n"
                         + "[!!] randomx_alloc_dataset ha restituito NULL (servono ~2 GB liberi)\n".encode())
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    unittest.main()
