"""Thread counts from the L3 caches, on a machine hwloc simulates
(HWLOC_SYNTHETIC): --threads auto takes what the caches hold, and a larger
count gets the banner's advice, in benchmark and pool mode alike."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import bench_banner, pool_banner  # noqa: E402

# One 2 MiB L3 over eight processors: it holds one thread.
SMALL_L3 = "pack:1 numa:1 l3:1(size=2MiB) core:4 pu:2"
# The processors the miner may use stay the real ones.
PROCESSORS = len(os.sched_getaffinity(0))
DEFAULT_ADVICE = 1 if PROCESSORS > 1 else None

# (arguments, threads in the banner, what the advice says the L3 holds)
CASES = [
    (["--threads", "auto"], 1, None),
    ([], PROCESSORS, DEFAULT_ADVICE),
    (["--threads", "0"], PROCESSORS, DEFAULT_ADVICE),
    (["--threads", "1"], 1, None),
]


def env():
    return h.miner_env(HWLOC_SYNTHETIC=SMALL_L3)


# The cases' miners run side by side, so each deadline covers all of them.
DEADLINE = len(CASES) * h.T_BUILD


class ThreadsFromTheL3(unittest.TestCase):
    def test_benchmark(self):
        miners = [h.start_miner(self, ["--benchmark", "0", "--light"] + args, env=env()) for args, _, _ in CASES]
        for miner, (args, threads, holds) in zip(miners, CASES):
            with self.subTest(args=args):
                self.assertEqual(miner.wait_exit(timeout=DEADLINE), 0, miner.err.raw())
                stdout = miner.out.raw()
                self.assertTrue(stdout.startswith(bench_banner(threads, 0, l3_holds=holds)), stdout)

    def test_pool_mode(self):
        # Nothing listens on the port: the banner is all there is to see, read whole once
        # the miner is stopped.
        with socket.socket() as closed_port:
            closed_port.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % closed_port.getsockname()[1]
            miners = [h.start_miner(self, ["--pool", address, "--worker", "w", "--light"] + args, env=env())
                      for args, _, _ in CASES]
            for miner, (args, threads, holds) in zip(miners, CASES):
                with self.subTest(args=args):
                    miner.out.wait_line("", timeout=DEADLINE)   # the banner's last line
                    miner.stop()
                    self.assertEqual(miner.out.raw(), pool_banner(address, "w", threads, l3_holds=holds))


if __name__ == "__main__":
    unittest.main()
