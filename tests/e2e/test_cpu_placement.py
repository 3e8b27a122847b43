"""--cpu-priority and --cpu-affinity on the real binary: each thread's scheduling
policy, nice value and allowed CPUs, read from /proc by thread name. The hashing
threads (hash-N) get them; every other thread keeps the process's own."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import PRIORITY_FALLBACK  # noqa: E402

SCHED_OTHER, SCHED_IDLE = 0, 5


def threads_of(pid):
    """name -> (policy, nice, allowed CPUs) of every thread of pid."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                stat = f.read()
            with open(base + "status") as f:
                status = f.read()
        except FileNotFoundError:
            continue   # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()   # from field 3, the state
        nice, policy = int(fields[19 - 3]), int(fields[41 - 3])   # stat(5): nice, policy
        cpus = next(line.split(":", 1)[1].strip() for line in status.splitlines()
                    if line.startswith("Cpus_allowed_list:"))
        out.setdefault(name, []).append((policy, nice, cpus))
    return out


class Placement(unittest.TestCase):
    # (extra arguments, threads, per hashing thread: (policy, nice, CPUs))
    CASES = [
        (["--cpu-priority", "0"], 2, [(SCHED_IDLE, None, None), (SCHED_IDLE, None, None)]),
        (["--cpu-priority", "1", "--cpu-affinity", "1,0"], None, [(SCHED_OTHER, 19, "1"), (SCHED_OTHER, 19, "0")]),
    ]

    def test_hashing_threads_only(self):
        own = set(os.sched_getaffinity(0))
        base_nice = os.getpriority(os.PRIO_PROCESS, 0)   # what the miner inherits
        if not {0, 1} <= own:
            self.skipTest("needs CPUs 0 and 1")
        process_cpus = "0-%d" % max(own) if own == set(range(max(own) + 1)) else None
        # The cases' miners run side by side, each on a pool of its own.
        miners = []
        for extra, threads, _ in self.CASES:
            pool = h.start_pool(self)
            args = ["--pool", h.address_of(pool), "--light", "--worker", "placement"] + extra
            if threads is not None:
                args += ["--threads", str(threads)]
            miners.append(h.start_miner(self, args))
        for miner, (extra, threads, expected) in zip(miners, self.CASES):
            with self.subTest(args=extra):
                want = [(policy, base_nice if nice is None else nice) for policy, nice, _ in expected]

                def placed(seen):
                    # A thread names itself before it sets its level: wait for both, and for
                    # the reporter, started after the hashing threads.
                    return "report" in seen and all(
                        len(seen.get("hash-%d" % i, [])) == 1 and seen["hash-%d" % i][0][:2] == want[i]
                        and expected[i][2] in (None, seen["hash-%d" % i][0][2])
                        for i in range(len(expected)))
                seen = miner.wait_proc(lambda: threads_of(miner.pid), placed, "hashing threads placed as %r"
                                       % (expected,), timeout=len(miners) * h.T_START)
                self.assertNotIn("hash-%d" % len(expected), seen)
                others = [(name, t) for name, ts in seen.items() if not name.startswith("hash-") for t in ts]
                self.assertGreaterEqual(len(others), 2, seen)
                for name, (policy, nice, cpus) in others:
                    self.assertEqual((policy, nice), (SCHED_OTHER, base_nice), (name, seen))
                    if process_cpus is not None:
                        self.assertEqual(cpus, process_cpus, (name, seen))
                miner.stop()

    def test_a_refused_level_falls_back_to_the_nearest_allowed(self):
        """Without privilege a negative nice is refused: one fallback line, and the
        hashing threads go on at nice 0 (level 3), the lowest an ordinary user may set."""
        if os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"):
            self.skipTest("needs root and setpriv, to run the miner as an ordinary user")
        if os.getpriority(os.PRIO_PROCESS, 0) != 0:
            self.skipTest("the test runs at nice %d, not 0" % os.getpriority(os.PRIO_PROCESS, 0))
        pool = h.start_pool(self)
        wrapper = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        miner = h.start_miner(self, ["--pool", h.address_of(pool), "--light", "--worker", "placement",
                                     "--threads", "2", "--cpu-priority", "5"], wrapper=wrapper)
        line = miner.err.wait_line(h.starting_with("[ripiego] "), timeout=h.T_START)
        self.assertEqual(line.text, PRIORITY_FALLBACK.format(5, 3))
        seen = miner.wait_proc(lambda: threads_of(miner.pid), lambda seen: all("hash-%d" % i in seen for i in range(2)),
                               "both hashing threads", timeout=h.T_SHARES)
        for i in range(2):
            self.assertEqual(seen["hash-%d" % i][0][:2], (SCHED_OTHER, 0), seen)
        # Both threads have set their level within moments of being seen: still one line.
        miner.err.assert_no_line(h.starting_with("[ripiego] "), 2, start=line.index + 1)


if __name__ == "__main__":
    unittest.main()
