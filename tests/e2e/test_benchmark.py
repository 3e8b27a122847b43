"""Benchmark mode of the real binary: the output layout byte for byte (figures
aside), and the build failures, made real by limiting the address space."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import (BENCH_ADVICE, BENCH_BUILDING, BENCH_BUILT, BENCH_FAILED,  # noqa: E402
                         BENCH_LARGE_PAGES_ADVICE, BENCH_PER_THREAD, BENCH_PROGRESS, BENCH_PROGRESS_END,
                         BENCH_RESULT_TITLE, BENCH_TOTAL, CACHE_ALLOC_FAILED, CACHE_FALLBACK,
                         DATASET_ALLOC_FAILED, bench_banner, line_re)

RATE = r"[0-9]+\.[0-9]"
BUILT_RE = line_re(BENCH_BUILT, RATE)
TOTAL_RE = line_re(BENCH_TOTAL, RATE)
PER_THREAD_RE = line_re(BENCH_PER_THREAD, RATE)
ADVICE = "".join(line + "\n" for line in BENCH_ADVICE)
FALLBACK = CACHE_FALLBACK + "\n"
NO_CACHE = BENCH_FAILED.format(CACHE_ALLOC_FAILED) + "\n"


def run(testcase, args, address_space=None, timeout=120):
    return h.run_miner(testcase, args, timeout=timeout, address_space=address_space)


def huge_pages_reserved():
    with open("/proc/sys/vm/nr_hugepages") as f:
        return int(f.read()) > 0


class Layout(unittest.TestCase):
    def check(self, miner, threads, secs, large_pages=False):
        self.assertEqual(miner.returncode, 0, miner.err.raw())
        progress = "".join(BENCH_PROGRESS.format(s, secs) for s in range(1, secs + 1))
        pattern = (re.escape(bench_banner(threads, secs, large_pages=large_pages) + BENCH_BUILDING)
                   + BUILT_RE.pattern + "\n"
                   + re.escape(progress + BENCH_PROGRESS_END + "\n" + BENCH_RESULT_TITLE + "\n")
                   + TOTAL_RE.pattern + "\n" + PER_THREAD_RE.pattern + "\n"
                   + re.escape("\n" + ADVICE))
        stdout = miner.out.raw()
        match = re.fullmatch(pattern, stdout)
        self.assertIsNotNone(match, stdout)
        _, total, per_thread = match.groups()   # the build time, then the two rates
        return float(total), float(per_thread)

    def test_zero_seconds(self):
        miner = run(self, ["--benchmark", "0", "--light", "--threads", "1"])
        self.check(miner, 1, 0)
        self.assertEqual(miner.err.raw(), "")

    def test_two_seconds_on_two_threads(self):
        miner = run(self, ["--benchmark", "2", "--light", "--threads", "2", "--pool", "ignored:1"])
        total, per_thread = self.check(miner, 2, 2)
        self.assertEqual(miner.err.raw(), "")
        self.assertGreater(total, 0)
        self.assertAlmostEqual(per_thread, total / 2, delta=0.06)

    def test_large_pages_without_reserved_pages_falls_back(self):
        if huge_pages_reserved():
            self.skipTest("huge pages are reserved on this machine: no fallback to see")
        miner = run(self, ["--benchmark", "0", "--light", "--threads", "1", "--large-pages"])
        self.check(miner, 1, 0, large_pages=True)
        self.assertEqual(miner.err.raw(), FALLBACK)


@unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"), "sanitizers reserve far more address space than the limit")
class BuildFailures(unittest.TestCase):
    """Address space too small for the cache (256 MiB) or the dataset (2 GiB)."""

    def test_no_room_for_the_cache(self):
        miner = run(self, ["--benchmark", "5", "--light", "--threads", "1"], address_space=200 << 20)
        self.assertEqual(miner.returncode, 1)
        self.assertEqual(miner.out.raw(), bench_banner(1, 5) + BENCH_BUILDING + "\n" + NO_CACHE)
        self.assertEqual(miner.err.raw(), "")

    def test_no_room_for_the_cache_with_large_pages_gives_advice(self):
        if huge_pages_reserved():
            self.skipTest("huge pages are reserved on this machine")
        miner = run(self, ["--benchmark", "5", "--light", "--threads", "1", "--large-pages"],
                    address_space=200 << 20)
        self.assertEqual(miner.returncode, 1)
        self.assertEqual(miner.out.raw(), bench_banner(1, 5, large_pages=True) + BENCH_BUILDING + "\n" + NO_CACHE
                         + BENCH_LARGE_PAGES_ADVICE + "\n")
        self.assertEqual(miner.err.raw(), FALLBACK)

    def test_no_room_for_the_dataset(self):
        miner = run(self, ["--benchmark", "5", "--threads", "1"], address_space=1 << 30)
        self.assertEqual(miner.returncode, 1)
        self.assertEqual(miner.out.raw(), bench_banner(1, 5, light=False) + BENCH_BUILDING + "\n"
                         + BENCH_FAILED.format(DATASET_ALLOC_FAILED) + "\n")
        self.assertEqual(miner.err.raw(), "")


if __name__ == "__main__":
    unittest.main()
