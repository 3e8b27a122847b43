"""Hostile pool: the seed goes A, B, A in full-memory mode with huge pages
reserved by tuning_cpu.sh for one miner thread: room for one dataset, not two.

The old dataset is freed before the new one is allocated, so every epoch's
dataset gets the reserved pages: no "[ripiego]" line after any change, and the
status endpoint reports the dataset in "hugetlb" memory each time.

Needs root and a writable /proc/sys/vm/nr_hugepages (skips otherwise, and when
the kernel cannot grant the pages); the original reservation is written back
whatever happens.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import test_seed_switch_fullmem as fullmem  # noqa: E402
from miner_harness import ROOT, free_port, log, starting_with  # noqa: E402
from miner_texts import FALLBACK_TAG  # noqa: E402

NR_HUGEPAGES = "/proc/sys/vm/nr_hugepages"


def read_reserved():
    with open(NR_HUGEPAGES) as f:
        return int(f.read())


def write_reserved(pages):
    with open(NR_HUGEPAGES, "w") as f:
        f.write("%d\n" % pages)


class SeedSwitchHugePagesTest(fullmem.SeedSwitchFullMemTest):
    dataset_resident = False
    port = free_port()
    extra_args = ("--large-pages", "--http", "127.0.0.1:%d" % port)

    def setUp(self):
        if os.geteuid() != 0 or not os.access(NR_HUGEPAGES, os.W_OK):
            raise unittest.SkipTest("huge pages cannot be reserved here (not root?)")
        original = read_reserved()
        self.addCleanup(write_reserved, original)
        state = tempfile.mkdtemp(prefix="quenmar-hugepages-")
        env = dict(os.environ, QUENMAR_STATE_DIR=os.path.join(state, "state"),
                   QUENMAR_SYSCTL_DIR=os.path.join(state, "sysctl.d"), LC_ALL="C.UTF-8")
        reserved = subprocess.run(["bash", os.path.join(ROOT, "tuning_cpu.sh"), "--threads", "1"], env=env,
                                  capture_output=True, text=True, timeout=120, check=False)
        log("tuning_cpu.sh --threads 1: exit %d, %d pages reserved (were %d)"
            % (reserved.returncode, read_reserved(), original))
        if reserved.returncode == 3:
            raise unittest.SkipTest("the kernel could not grant the pages: " + reserved.stdout[-300:])
        self.assertEqual(reserved.returncode, 0, reserved.stdout + reserved.stderr)
        super().setUp()

    def dataset_memory(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % self.port, timeout=10) as reply:
            return json.load(reply)["memory"]["dataset"]

    def change_seed(self, conn, sampler, seed, job_id, old_job_id):
        settled = super().change_seed(conn, sampler, seed, job_id, old_job_id)
        self.assertEqual(self.dataset_memory(), "hugetlb", "%s: the dataset is not in huge pages" % job_id)
        return settled

    def test_a_b_a_full_memory(self):
        super().test_a_b_a_full_memory()
        self.assertEqual(self.miner.err.count(starting_with(FALLBACK_TAG)), 0,
                         "an epoch fell back to ordinary pages: %r" % self.miner.err.texts())


if __name__ == "__main__":
    unittest.main()
