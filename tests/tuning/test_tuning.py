#!/usr/bin/env python3
"""tuning_cpu.sh against fake /proc and /sys files: never touches the real kernel.

Usage: test_tuning.py /path/to/tuning_cpu.sh
"""
import math
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""

# Sizes the miner allocates with --large-pages, restated here so the test
# does not trust the script's own arithmetic.
DATASET_BYTES = 2181038016
CACHE_BYTES = 256 * 1024 * 1024
SCRATCHPAD_BYTES = 2 * 1024 * 1024
MARGIN_PAGES_2M = 4


def expected_pages(threads, light, page_kb=2048):
    page = page_kb * 1024
    dataset = 0 if light else math.ceil(DATASET_BYTES / page)
    cache = math.ceil(CACHE_BYTES / page)
    scratch = math.ceil(SCRATCHPAD_BYTES / page) * threads
    margin = math.ceil(MARGIN_PAGES_2M * 2 * 1024 * 1024 / page)
    return dataset, cache, scratch, margin, dataset + cache + scratch + margin


def mib(pages, page_kb=2048):
    return math.ceil(pages * page_kb / 1024)


class FakeSystem(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quenmar-tuning-")
        self.dir = self.tmp.name
        self.meminfo = os.path.join(self.dir, "meminfo")
        self.nr = os.path.join(self.dir, "nr_hugepages")
        self.thp = os.path.join(self.dir, "thp_enabled")
        self.state_dir = os.path.join(self.dir, "run", "quenmar-miner")
        self.state = os.path.join(self.state_dir, "nr_hugepages.prev")
        self.sysctl_dir = os.path.join(self.dir, "sysctl.d")
        self.sysctl = os.path.join(self.sysctl_dir, "90-quenmar-miner.conf")
        # Absent unless a test creates it: the script compacts only a file it can write.
        self.compact = os.path.join(self.dir, "compact_memory")
        os.mkdir(self.sysctl_dir)
        self.write_meminfo(total=0, free=0)
        self.write(self.nr, "0\n")
        self.write(self.thp, "always [madvise] never\n")

    def tearDown(self):
        self.tmp.cleanup()

    @staticmethod
    def write(path, text):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def write_meminfo(self, total, free, page_kb=2048):
        lines = [
            "MemTotal:       24576000 kB",
            "MemFree:        20000000 kB",
            "AnonHugePages:         0 kB",
            f"HugePages_Total:    {total}",
            f"HugePages_Free:     {free}",
            "HugePages_Rsvd:        0",
            "HugePages_Surp:        0",
        ]
        if page_kb is not None:
            lines.append(f"Hugepagesize:    {page_kb} kB")
        self.write(self.meminfo, "\n".join(lines) + "\n")

    def run_script(self, *args, euid=0, extra_env=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUENMAR_", "OMP_"))}
        env.update(
            QUENMAR_MEMINFO=self.meminfo,
            QUENMAR_NR_HUGEPAGES=self.nr,
            QUENMAR_THP=self.thp,
            QUENMAR_STATE_DIR=self.state_dir,
            QUENMAR_SYSCTL_DIR=self.sysctl_dir,
            QUENMAR_COMPACT=self.compact,
            QUENMAR_EUID=str(euid),
            LC_ALL="C.UTF-8",
        )
        env.update(extra_env or {})
        return subprocess.run(["bash", SCRIPT, *args], env=env, capture_output=True,
                              text=True, timeout=30, check=False)

    def nr_value(self):
        return int(self.read(self.nr).strip())

    def snapshot(self):
        files = {}
        for root, _, names in os.walk(self.dir):
            for name in names:
                path = os.path.join(root, name)
                files[path] = self.read(path)
        return files

    def assert_status(self, result, status):
        self.assertEqual(result.returncode, status,
                         f"uscita {result.returncode}, attesa {status}\n"
                         f"--- stdout\n{result.stdout}--- stderr\n{result.stderr}")

    def assert_breakdown(self, out, threads, light, page_kb=2048):
        dataset, cache, scratch, margin, total = expected_pages(threads, light, page_kb)
        mode = "light" if light else "full-memory"
        self.assertIn(f"({threads} thread, modalità {mode})", out)
        if light:
            self.assertIn("dataset RandomX         : non serve in modalità light", out)
        else:
            self.assertIn(f"dataset RandomX         : {dataset} pagine ({mib(dataset, page_kb)} MiB)", out)
        self.assertIn(f"cache RandomX           : {cache} pagin", out)
        self.assertIn(f"scratchpad (1 a thread) : {scratch} pagin", out)
        self.assertIn(f"margine                 : {margin} pagin", out)
        self.assertIn(f"totale                  : {total} pagine ({mib(total, page_kb)} MiB)", out)
        return total

    # --- state and plan -------------------------------------------------------

    def test_dry_run_two_threads_full_memory(self):
        self.write_meminfo(total=10, free=10)
        self.write(self.nr, "10\n")
        before = self.snapshot()
        result = self.run_script("--dry-run", "--threads", "2", euid=1000)
        self.assert_status(result, 0)
        out = result.stdout
        self.assertIn("dimensione pagina       : 2048 kB", out)
        self.assertIn("riservate               : 10", out)
        self.assertIn("libere                  : 10", out)
        self.assertIn("transparent huge pages  : madvise", out)
        total = self.assert_breakdown(out, 2, False)
        self.assertEqual(total, 1040 + 128 + 2 + 4)
        self.assertIn(f"{self.nr}: da 10 a {total}", out)
        self.assertIn(f"salvataggio del valore attuale (10) in {self.state}", out)
        self.assertIn("--dry-run", out)
        self.assertEqual(self.snapshot(), before, "--dry-run ha modificato dei file")

    def test_dry_run_four_threads_light(self):
        before = self.snapshot()
        result = self.run_script("--dry-run", "--threads", "4", "--light", euid=1000)
        self.assert_status(result, 0)
        total = self.assert_breakdown(result.stdout, 4, True)
        self.assertEqual(total, 128 + 4 + 4)
        self.assertIn(f"{self.nr}: da 0 a {total}", result.stdout)
        self.assertEqual(self.snapshot(), before)

    def test_dry_run_as_root_changes_nothing(self):
        before = self.snapshot()
        result = self.run_script("--dry-run", "--persist", "--threads", "1", euid=0)
        self.assert_status(result, 0)
        self.assertIn("90-quenmar-miner.conf", result.stdout)
        self.assertEqual(self.snapshot(), before)

    def test_default_threads_is_nproc(self):
        threads = len(os.sched_getaffinity(0))
        result = self.run_script("--dry-run")
        self.assert_status(result, 0)
        self.assert_breakdown(result.stdout, threads, False)

    def test_equals_form_of_threads(self):
        result = self.run_script("--dry-run", "--threads=3", "--light")
        self.assert_status(result, 0)
        self.assert_breakdown(result.stdout, 3, True)

    def test_thp_missing_or_other_mode(self):
        os.remove(self.thp)
        result = self.run_script("--dry-run", "--threads", "1")
        self.assert_status(result, 0)
        self.assertIn("transparent huge pages  : non disponibile", result.stdout)
        self.write(self.thp, "always madvise [never]\n")
        result = self.run_script("--dry-run", "--threads", "1")
        self.assertIn("transparent huge pages  : never", result.stdout)

    def test_one_gib_pages(self):
        self.write_meminfo(total=0, free=0, page_kb=1048576)
        result = self.run_script("--dry-run", "--threads", "2")
        self.assert_status(result, 0)
        total = self.assert_breakdown(result.stdout, 2, False, page_kb=1048576)
        self.assertEqual(total, 3 + 1 + 2 + 1)
        self.assertIn("1048576 kB", result.stdout)

    def test_pages_in_use_are_pointed_out(self):
        self.write_meminfo(total=200, free=50)
        self.write(self.nr, "200\n")
        result = self.run_script("--dry-run", "--threads", "1", "--light")
        self.assert_status(result, 0)
        self.assertIn("150 pagine già in uso", result.stdout)

    def test_kernel_without_huge_pages(self):
        self.write_meminfo(total=0, free=0, page_kb=None)
        os.remove(self.nr)
        result = self.run_script("--dry-run", "--threads", "1")
        self.assert_status(result, 3)
        self.assertIn("dimensione pagina       : non disponibile", result.stdout)
        self.assertIn("non offre huge pages", result.stderr)

    # --- usage ----------------------------------------------------------------

    def test_help(self):
        result = self.run_script("--help", euid=1000)
        self.assert_status(result, 0)
        for text in ("uso: ./tuning_cpu.sh", "--threads N", "--light", "--dry-run", "--undo",
                     "--persist", "Codici di uscita", "  0  ", "  1  ", "  2  ", "  3  "):
            self.assertIn(text, result.stdout)

    def test_bad_usage(self):
        before = self.snapshot()
        for args in (["--threads"], ["--threads", "0"], ["--threads", "abc"], ["--threads", "-1"],
                     ["--threads=2x"], ["--bogus"], ["extra"]):
            with self.subTest(args=args):
                result = self.run_script(*args)
                self.assert_status(result, 2)
                self.assertIn("Errore:", result.stderr)
                self.assertIn("--help", result.stderr)
        self.assertEqual(self.snapshot(), before)

    # --- not root -------------------------------------------------------------

    def test_not_root_shows_plan_then_asks_for_root(self):
        before = self.snapshot()
        result = self.run_script("--threads", "2", euid=1000)
        self.assert_status(result, 1)
        self.assertIn("Stato attuale", result.stdout)
        self.assertIn(f"{self.nr}: da 0 a 1174", result.stdout)
        self.assertIn("root", result.stderr)
        self.assertIn("sudo ", result.stderr)
        self.assertIn("--threads 2", result.stderr)
        self.assertEqual(self.snapshot(), before)

    def test_not_root_nothing_to_do_is_fine(self):
        self.write(self.nr, "2000\n")
        result = self.run_script("--threads", "2", euid=1000)
        self.assert_status(result, 0)
        self.assertIn("vale già 2000", result.stdout)

    def test_not_root_undo(self):
        self.run_script("--threads", "1", "--light")
        result = self.run_script("--undo", euid=1000)
        self.assert_status(result, 1)
        self.assertTrue(os.path.exists(self.state))
        self.assertEqual(self.nr_value(), 133)

    # --- fake root ------------------------------------------------------------

    def test_reserve_is_idempotent_and_undo_restores(self):
        self.write(self.nr, "7\n")
        result = self.run_script("--threads", "2")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 1174)
        self.assertEqual(self.read(self.state).strip(), "7")
        self.assertEqual(os.listdir(self.sysctl_dir), [], "senza --persist non deve toccare sysctl.d")

        result = self.run_script("--threads", "2")
        self.assert_status(result, 0)
        self.assertIn("vale già 1174", result.stdout)
        self.assertEqual(self.nr_value(), 1174)
        self.assertEqual(self.read(self.state).strip(), "7")

        # Raising again keeps the original value, not the intermediate one.
        result = self.run_script("--threads", "4")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 1176)
        self.assertEqual(self.read(self.state).strip(), "7")
        self.assertIn("è già salvato", result.stdout)

        result = self.run_script("--undo")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 7)
        self.assertFalse(os.path.exists(self.state))

        result = self.run_script("--undo")
        self.assert_status(result, 0)
        self.assertIn("Niente da annullare", result.stdout)
        self.assertEqual(self.nr_value(), 7)
        self.assertEqual(os.listdir(self.sysctl_dir), [])

    def test_never_lowers_a_larger_reservation(self):
        self.write(self.nr, "5000\n")
        result = self.run_script("--threads", "2")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 5000)
        self.assertFalse(os.path.exists(self.state))

    def test_persist_writes_and_undo_persist_removes(self):
        result = self.run_script("--threads", "2", "--light", "--persist")
        self.assert_status(result, 0)
        need = expected_pages(2, True)[-1]
        self.assertEqual(self.nr_value(), need)
        lines = [l for l in self.read(self.sysctl).splitlines() if not l.startswith("#")]
        self.assertEqual(lines, [f"vm.nr_hugepages = {need}"])

        result = self.run_script("--undo", "--persist")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 0)
        self.assertFalse(os.path.exists(self.sysctl))
        self.assertFalse(os.path.exists(self.state))

    def test_persist_keeps_a_larger_reservation(self):
        self.write(self.nr, "3000\n")
        result = self.run_script("--threads", "2", "--persist")
        self.assert_status(result, 0)
        self.assertIn("vm.nr_hugepages = 3000", self.read(self.sysctl))
        self.assertEqual(self.nr_value(), 3000)

    def test_persist_warns_about_other_sysctl_files(self):
        self.write(os.path.join(self.sysctl_dir, "99-db.conf"), "vm.nr_hugepages = 64\n")
        result = self.run_script("--threads", "1", "--persist", "--dry-run")
        self.assert_status(result, 0)
        self.assertIn("99-db.conf", result.stdout)

    def test_undo_persist_without_state_removes_only_the_file(self):
        self.write(self.nr, "1174\n")
        self.write(self.sysctl, "vm.nr_hugepages = 1174\n")
        result = self.run_script("--undo", "--persist")
        self.assert_status(result, 0)
        self.assertFalse(os.path.exists(self.sysctl))
        self.assertEqual(self.nr_value(), 1174)

    def test_shortfall(self):
        # The fake kernel grants only 900 pages: the script reads them back from here.
        readback = os.path.join(self.dir, "granted")
        self.write(readback, "900\n")
        self.write(self.compact, "")
        result = self.run_script("--threads", "2", extra_env={"QUENMAR_READBACK": readback})
        self.assert_status(result, 3)
        # One compaction and a second try before giving up.
        self.assertEqual(self.read(self.compact), "1\n")
        self.assertIn("Il kernel ha concesso 900 pagine su 1174: compatto la memoria e riprovo.", result.stdout)
        missing = 1174 - 900
        self.assertIn(f"solo 900 delle 1174 pagine", result.stderr)
        self.assertIn(f"ne mancano {missing} ({missing * 2} MiB)", result.stderr)
        self.assertIn("echo 1 > /proc/sys/vm/compact_memory", result.stderr)
        self.assertIn("avvio", result.stderr)
        self.assertEqual(self.read(self.state).strip(), "0")
        result = self.run_script("--undo")
        self.assert_status(result, 0)
        self.assertEqual(self.nr_value(), 0)

    def test_corrupt_state_file(self):
        os.makedirs(self.state_dir)
        self.write(self.state, "boh\n")
        result = self.run_script("--threads", "1")
        self.assert_status(result, 1)
        self.assertIn(self.state, result.stderr)
        self.assertEqual(self.nr_value(), 0)

    def test_unwritable_file(self):
        nr = self.nr
        if os.geteuid() == 0:
            # Root writes through file modes; this sysctl holds a small number and refuses writes even to root.
            nr = "/proc/sys/kernel/cap_last_cap"
            if not os.path.exists(nr):
                self.skipTest(f"manca {nr}")
        else:
            os.chmod(self.nr, 0o444)
        result = self.run_script("--threads", "1", extra_env={"QUENMAR_NR_HUGEPAGES": nr})
        self.assert_status(result, 1)
        self.assertIn("non riesco a scrivere", result.stderr)
        self.assertFalse(os.path.exists(self.state), "stato salvato per una modifica mai avvenuta")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("uso: test_tuning.py /percorso/tuning_cpu.sh")
    SCRIPT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
