#!/usr/bin/env python3
"""Runs the miner and the bare RandomX loop (bench/bare-randomx) alternately,
then prints medians and the miner/bare ratio per configuration.

Without --rows: the miner's --benchmark against the bare loop in the mode given.
--rows takes a comma-separated list of: light, full, hugepages (reserves huge
pages with tuning_cpu.sh for the row, as root, and gives them back), thp
(--large-pages with no pages reserved: the transparent-huge-page fallback),
pool (pool mode against tools/testpool, rate from the status lines), epochs
(pool mode in full memory with the seed going A, B, A: --large-pages with pages
reserved by tuning_cpu.sh against ordinary pages, the rate of the third epoch;
as root).
To add a configuration: write a runner (a Bench method that returns a Result)
and add it to RUNNERS, then add a row to row_spec.
"""

import argparse
import os
import re
import shlex
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

# --- Texts the programs print, as they print them ---------------------------
# Format strings in the {fmt} syntax the C++ sources use, which str.format
# shares for every field here; line_pattern() turns one into a regex for a
# whole output line.

# quenmar-miner's texts, from the tests' record of them (tests/support/miner_texts.py);
# pool mode runs through the tests' harness, against its in-process test pool.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from miner_harness import Miner, address_of, testpool  # noqa: E402
from miner_texts import (  # noqa: E402
    BENCH_BUILDING as MINER_BENCH_BUILDING,  # --benchmark: no line break, the build time ends the line
    BENCH_BUILT as MINER_BENCH_BUILT,
    BENCH_TOTAL as MINER_BENCH_TOTAL,
    SEED_READY as MINER_SEED_READY,  # pool mode: context ready
    STATUS as MINER_STATUS,  # pool mode: the status line every 10 s
    CACHE_FALLBACK, DATASET_FALLBACK,
)

# The miner's huge-page fallback notices on standard error.
MINER_FALLBACK_NOTICES = (CACHE_FALLBACK, DATASET_FALLBACK)
# bench/bare-randomx (bench/bare_randomx.cpp): "key value" lines, printed
# there with printf as "init_seconds %.3f" and "rate %.2f".
BARE_INIT = "init_seconds {:.3f}"
BARE_RATE = "rate {:.2f}"


def line_pattern(fmt):
    """A regex for one whole line printed with `fmt`, one group per field."""
    parts = []
    for literal, field, spec, _ in string.Formatter().parse(fmt):
        parts.append(re.escape(literal))
        if field is None:
            continue
        # A width right-aligns: spaces may come first.
        padding = " *" if spec[:1] == ">" or spec[:1].isdigit() else ""
        value = r"-?\d+\.\d+|-?inf|nan" if spec.endswith("f") else r"\S+?"
        parts.append(f"{padding}({value})")
    return re.compile("".join(parts))


BENCH_INIT_RE = line_pattern(MINER_BENCH_BUILDING + MINER_BENCH_BUILT)
BENCH_TOTAL_RE = line_pattern(MINER_BENCH_TOTAL)
SEED_READY_RE = line_pattern(MINER_SEED_READY)
STATUS_RE = line_pattern(MINER_STATUS)
BARE_INIT_RE = line_pattern(BARE_INIT)
BARE_RATE_RE = line_pattern(BARE_RATE)

# ----------------------------------------------------------------------------

ROW_NAMES = ("light", "full", "thp", "hugepages", "pool", "epochs")
# The epochs row: two seeds in turn, a job (and a new seed) at intervals of
# EPOCH_BUILD_ALLOWANCE seconds plus the periods measured.
EPOCH_SEEDS = ("a1" * 32, "b2" * 32)
EPOCH_BUILD_ALLOWANCE = 90
NR_HUGEPAGES = Path("/proc/sys/vm/nr_hugepages")
NOISY = 0.2  # cores other processes took during a run, above which it was not clean
FOOTNOTE = """\
med A, med B: median H/s over rounds; A/B: their ratio; min..max: range of the per-round
ratios; best: ratio of the fastest runs (noise only slows runs down); clean(n): median
per-round ratio over the n rounds where both runs had others < 0.2; others: most cores
other processes took during any run (> 0.2: busy host); init, peak memory: medians."""
TABLE = "{:<10} {:<28} {:>8} {:>8} {:>6} {:>12} {:>6} {:>9} {:>6} {:>11} {:>11}"


class Failure(Exception):
    """Ends the comparison with a message on standard error and status 1."""


@dataclass
class Result:
    rate: float
    rate_text: str  # as the program printed it
    init_text: str | None  # seconds, as printed
    peak_kb: int | None
    others: float | None  # cores other processes took meanwhile
    stderr: str = ""


@dataclass(frozen=True)
class Run:
    runner: str  # a key of RUNNERS
    args: tuple = ()

    @property
    def name(self):
        return self.runner + "".join(self.args)


@dataclass(frozen=True)
class Row:
    label: str
    a: Run  # measured
    b: Run  # the reference
    pages: str | None = None  # "reserve", "release" or None: see Bench.set_up_pages


def row_spec(name, mode_args):
    """The row called `name`; the benchmark and pool rows follow the options' mode."""
    rows = {
        "benchmark": Row("benchmark", Run("miner_benchmark", mode_args), Run("bare_hash", mode_args)),
        "light": Row("light", Run("miner_benchmark", ("--light",)), Run("bare_hash", ("--light",))),
        "full": Row("full", Run("miner_benchmark"), Run("bare_hash")),
        "hugepages": Row("hugepages", Run("miner_benchmark", ("--large-pages",)),
                         Run("bare_hash", ("--large-pages",)), "reserve"),
        "thp": Row("thp", Run("miner_benchmark", ("--large-pages",)), Run("miner_benchmark"), "release"),
        "pool": Row("pool", Run("miner_pool", mode_args), Run("bare_pipeline", mode_args)),
        "epochs": Row("epochs", Run("miner_epochs", ("--large-pages",)), Run("miner_epochs"), "reserve-full"),
    }
    return rows[name]


def host_busy():
    """Busy CPU seconds of the whole host so far, steal included."""
    with open("/proc/stat", encoding="ascii") as stat:
        for line in stat:
            fields = line.split()
            if fields[0] == "cpu":
                # user nice system idle iowait irq softirq steal
                ticks = sum(int(fields[i]) for i in (1, 2, 3, 6, 7, 8))
                return ticks / os.sysconf("SC_CLK_TCK")
    raise Failure("no cpu line in /proc/stat")


def output_lines(path):
    # Split at line feeds only: the benchmark's progress uses carriage returns.
    return Path(path).read_bytes().decode("utf-8", "replace").split("\n")


def last_match(pattern, lines):
    found = None
    for line in lines:
        match = pattern.fullmatch(line)
        if match:
            found = match
    return found


def epoch_rates(lines, epoch):
    """(init seconds as printed, rates of the status lines) after the epoch-th context is ready."""
    init, rates, ready = None, [], 0
    for line in lines:
        match = SEED_READY_RE.fullmatch(line)
        if match:
            ready += 1
            if ready == epoch:
                init = match.group(1)
            continue
        match = STATUS_RE.fullmatch(line)
        if ready == epoch and match:
            rates.append(float(match.group(2)))
    return init, rates


def mb(kb):
    return "-" if kb is None else f"{kb / 1024:.0f}"


def sec(x):
    return "-" if x is None else f"{x:.1f}"


def div(a, b):
    return f"{a / b:.3f}" if b > 0 else "-"


def median_or_none(values):
    """The median, or None when a value is missing."""
    return None if not values or None in values else statistics.median(values)


class Bench:
    def __init__(self, options, root, tmp):
        self.options = options
        self.root = root
        self.build_dir = root / "build"
        self.bare = self.build_dir / "bench" / "bare-randomx"
        self.miner = self.build_dir / "miner" / "quenmar-miner"
        self.tmp = tmp
        self.children = []
        self.original_pages = None

    # --- processes ---

    def spawn(self, cmd, **kwargs):
        child = subprocess.Popen([str(part) for part in cmd], stdin=subprocess.DEVNULL, **kwargs)
        self.children.append(child)
        return child

    def stop(self, child):
        if child.returncode is None and child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        if child in self.children:
            self.children.remove(child)

    def stop_all(self):
        for child in list(self.children):
            self.stop(child)

    def timed(self, log, cmd):
        """Runs cmd with stdout into `log`, stderr into `log`.err; returns
        (stderr text, peak RSS in KB, cores other processes took meanwhile).

        The benchmark and the bare loop run here rather than through the harness's
        Miner: their peak memory and CPU time are the kernel's account of the whole
        process, which os.wait4 hands over as it reaps the child, and Popen (so
        Miner) reaps its child itself."""
        err = log.with_name(log.name + ".err")
        before = host_busy()
        start = time.monotonic()
        with open(log, "wb") as out, open(err, "wb") as errors:
            child = self.spawn(cmd, stdout=out, stderr=errors)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.monotonic() - start
        busy = host_busy() - before
        child.returncode = os.waitstatus_to_exitcode(status)
        self.children.remove(child)
        stderr = err.read_bytes().decode("utf-8", "replace")
        if child.returncode != 0:
            stdout = log.read_bytes().decode("utf-8", "replace")
            raise Failure(f"failed ({child.returncode}): {shlex.join(str(part) for part in cmd)}\n{stdout}{stderr}")
        for line in stderr.splitlines():
            print(f"  stderr: {line}", file=sys.stderr, flush=True)
        own = usage.ru_utime + usage.ru_stime
        others = (busy - own) / elapsed if elapsed > 0 and busy > own else 0.0
        return stderr, usage.ru_maxrss, others

    # --- runners ---

    def run(self, run):
        return RUNNERS[run.runner](self, list(run.args))

    def run_measured(self, name, cmd, rate_re, init_re):
        """Runs cmd to its end; its rate and init time from the last lines matching."""
        log = self.tmp / f"{name}.log"
        stderr, peak, others = self.timed(log, cmd)
        lines = output_lines(log)
        rate = last_match(rate_re, lines)
        if rate is None:
            raise Failure(f"no rate in {name}'s output:\n{log.read_text(errors='replace')}")
        init = last_match(init_re, lines)
        return Result(float(rate.group(1)), rate.group(1), init and init.group(1), peak, others, stderr)

    def runner_miner_benchmark(self, args):
        return self.run_measured(
            "miner", [self.miner, "--benchmark", self.options.secs, "--threads", self.options.threads, *args],
            BENCH_TOTAL_RE, BENCH_INIT_RE)

    def run_bare(self, args):
        return self.run_measured(
            "bare", [self.bare, "--secs", self.options.secs, "--threads", self.options.threads, *args],
            BARE_RATE_RE, BARE_INIT_RE)

    def runner_bare_hash(self, args):
        return self.run_bare(["--loop", "hash", *args])

    def runner_bare_pipeline(self, args):
        return self.run_bare(["--loop", "pipeline", *args])

    def mine_against_test_pool(self, pool_options, args, epoch, deadline_s):
        """Runs the miner in pool mode against an in-process test pool (TestPool's
        pool_options) until the status lines of its epoch-th context hold at least
        secs/10 full periods after the first (partial) one. Returns (the stopped
        Miner with all it printed, init, full periods' rates, peak RSS in kB). Past
        deadline_s the run ends with what it has when epoch is 1 (an empty row),
        and fails otherwise."""
        periods = (self.options.secs + 9) // 10
        pool = testpool.TestPool(serve=True, keep_lines=False, **pool_options).start()
        try:
            miner = Miner(["--pool", address_of(pool), "--threads", str(self.options.threads), *args],
                          binary=self.miner)
            try:
                deadline = time.monotonic() + deadline_s
                try:
                    ready = miner.out.wait_lines(SEED_READY_RE, epoch, deadline_s)[-1]
                    # The next seed comes an interval later, well after these lines.
                    miner.out.wait_lines(STATUS_RE, periods + 1, deadline - time.monotonic(), start=ready.index + 1)
                except AssertionError:
                    if miner.out.closed:
                        miner.wait_exit(30)
                        raise Failure(f"the miner ended ({miner.returncode}) in pool mode:\n{miner.describe()}") \
                            from None
                    tail = "\n".join(line.text for line in miner.out.tail(5)[0])   # still running: shown, not read
                    if epoch != 1:
                        raise Failure(f"no context number {epoch} in time:\n{tail}") from None
                    print(f"pool mode gave no status lines: {tail}", file=sys.stderr, flush=True)
                try:
                    peak = miner.peak_rss() // 1024
                except AssertionError:   # ended just now: a zombie has no memory figures
                    peak = None
            finally:
                miner.stop()
        finally:
            pool.stop()
        init, rates = epoch_rates(miner.out.texts(), epoch)
        return miner, init, rates[1:periods + 1], peak

    def runner_miner_epochs(self, args):
        """Full-memory pool mode while the seed goes A, B, A (a new job and seed
        every interval, long enough for a build and the periods measured): the
        rate is the mean of the status lines of the third epoch."""
        interval = EPOCH_BUILD_ALLOWANCE + 10 * ((self.options.secs + 9) // 10 + 2)
        miner, init, full, peak = self.mine_against_test_pool(
            dict(job_interval=interval, jobs_per_seed=1, target=bytes(32), seeds=EPOCH_SEEDS),
            args, 3, 3 * interval + 120)
        rate = f"{sum(full) / len(full):.1f}"
        notices = "\n".join(line for line in miner.err.texts() if line in MINER_FALLBACK_NOTICES)
        return Result(float(rate), rate, init, peak, None, notices)

    def runner_miner_pool(self, args):
        """Pool mode against the test pool with a target no hash meets: the rate
        is the mean of the status lines after the context is ready."""
        _, init, full, peak = self.mine_against_test_pool(dict(job_interval=0, target=bytes(32)), args, 1, 600)
        rate = f"{sum(full) / len(full) if full else 0:.1f}"
        return Result(float(rate), rate, init, peak, None)

    # --- huge pages ---

    def set_up_pages(self, row):
        """Huge pages for one row: "reserve" asks tuning_cpu.sh for what the row's
        mode needs (both runs of a round use them one after the other),
        "release" makes sure none are reserved; restore_pages() brings the
        original reservation back."""
        if row.pages is None:
            return
        if self.original_pages is None:
            self.original_pages = NR_HUGEPAGES.read_text(encoding="ascii").strip()
        if row.pages in ("reserve", "reserve-full"):
            # The reservation follows the row's own mode, not the options: rows
            # such as hugepages fix their mode.
            light = [] if row.pages == "reserve-full" else ["--light"] if "--light" in row.a.args else []
            log = self.tmp / "tuning.log"
            with open(log, "wb") as out:
                done = subprocess.run([str(self.root / "tuning_cpu.sh"), "--threads", str(self.options.threads),
                                       *light], env=dict(os.environ, QUENMAR_STATE_DIR=str(self.tmp / "state")),
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, check=False)
            if done.returncode != 0:
                raise Failure(log.read_text(errors="replace").rstrip("\n"))
        else:
            NR_HUGEPAGES.write_text("0\n", encoding="ascii")

    def restore_pages(self):
        if self.original_pages is not None:
            NR_HUGEPAGES.write_text(self.original_pages + "\n", encoding="ascii")

    # --- building ---

    def build(self, rows):
        # A fresh tree, a non-Release cache or one made before bench/ existed needs configuring.
        cache = self.build_dir / "CMakeCache.txt"
        release = cache.is_file() and "CMAKE_BUILD_TYPE:STRING=Release" in cache.read_text(errors="replace").split("\n")
        if not (self.build_dir / "bench").is_dir() or not release:
            self.cmake("-S", self.root, "-B", self.build_dir, "-DCMAKE_BUILD_TYPE=Release")
        targets = ["quenmar-miner"]
        if any(run.runner.startswith("bare_") for row in rows for run in (row.a, row.b)):
            targets.append("bare-randomx")
        self.cmake("--build", self.build_dir, "-j2", "--target", *targets)

    def cmake(self, *args):
        cmd = ["cmake", *(str(arg) for arg in args)]
        if subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=False).returncode != 0:
            raise Failure(f"failed: {shlex.join(cmd)}")

    # --- the comparison ---

    def compare(self, row):
        """Runs the row's rounds, printing each; returns its line of the table."""
        self.set_up_pages(row)
        rate_a, rate_b, init_a, init_b, rss_a, rss_b, ratios, others, clean = ([] for _ in range(9))
        for r in range(1, self.options.rounds + 1):
            # Swapping who goes first each round spreads slow stretches of the host over both.
            if r % 2:
                b = self.run(row.b)
                a = self.run(row.a)
            else:
                a = self.run(row.a)
                b = self.run(row.b)
            if row.pages in ("reserve", "reserve-full") and any(line in MINER_FALLBACK_NOTICES
                                              for line in (a.stderr + b.stderr).splitlines()):
                print(f"{row.label} round {r}: a huge-page fallback notice appeared although pages were reserved",
                      file=sys.stderr, flush=True)
            q = a.rate / b.rate if b.rate > 0 else 0.0
            rate_a.append(a.rate)
            rate_b.append(b.rate)
            init_a.append(None if a.init_text is None else float(a.init_text))
            init_b.append(None if b.init_text is None else float(b.init_text))
            rss_a.append(a.peak_kb)
            rss_b.append(b.peak_kb)
            ratios.append(q)
            others += [a.others, b.others]
            # A round is clean when neither run shared the host with other work.
            if a.others is not None and b.others is not None and a.others < NOISY and b.others < NOISY:
                clean.append(q)
            print(f"{row.label:<10} round {r}: {describe(row.a, a)}  {describe(row.b, b)}  ratio {q:.3f}", flush=True)

        med_a, med_b = statistics.median(rate_a), statistics.median(rate_b)
        most_others = max(others) if None not in others else None
        return TABLE.format(
            row.label, f"{row.a.name}:{row.b.name}", f"{med_a:.2f}", f"{med_b:.2f}", div(med_a, med_b),
            f"{min(ratios):.3f}..{max(ratios):.3f}", div(max(rate_a), max(rate_b)),
            f"{statistics.median(clean):.3f}({len(clean)})" if clean else "-(0)",
            "-" if most_others is None else f"{most_others:.2f}",
            f"{sec(median_or_none(init_a))}/{sec(median_or_none(init_b))}",
            f"{mb(median_or_none(rss_a))}/{mb(median_or_none(rss_b))}")


def describe(run, result):
    others = "-" if result.others is None else f"{result.others:.2f}"
    return (f"{run.name} {result.rate_text} H/s (init {result.init_text or '-'}s, "
            f"{'-' if result.peak_kb is None else result.peak_kb} KB, others {others})")


RUNNERS = {
    "miner_benchmark": Bench.runner_miner_benchmark,
    "miner_pool": Bench.runner_miner_pool,
    "miner_epochs": Bench.runner_miner_epochs,
    "bare_hash": Bench.runner_bare_hash,
    "bare_pipeline": Bench.runner_bare_pipeline,
}


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="bench/compare.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=positive, default=5, metavar="R", help="rounds per row (default 5)")
    parser.add_argument("--secs", type=positive, default=10, metavar="S", help="seconds per run (default 10)")
    parser.add_argument("--threads", type=positive, default=1, metavar="N", help="hashing threads (default 1)")
    parser.add_argument("--light", dest="light", action="store_true", default=True,
                        help="light mode for the benchmark and pool rows (default)")
    parser.add_argument("--full", dest="light", action="store_false",
                        help="full-memory mode for the benchmark and pool rows")
    parser.add_argument("--large-pages", action="store_true",
                        help="huge pages (the miner's --large-pages) for the benchmark and pool rows")
    parser.add_argument("--rows", default="", metavar="LIST",
                        help=f"comma-separated rows among: {', '.join(ROW_NAMES)}")
    options = parser.parse_args(argv)
    options.row_names = [name for name in options.rows.split(",") if name]
    for name in options.row_names:
        if name not in ROW_NAMES:
            parser.error(f"unknown row: {name}")
    return options


def main(argv=None):
    options = parse_args(argv)
    mode_args = (("--light",) if options.light else ()) + (("--large-pages",) if options.large_pages else ())
    rows = [row_spec(name, mode_args) for name in options.row_names] or [row_spec("benchmark", mode_args)]
    for row in rows:
        if row.pages is not None and os.geteuid() != 0:
            print(f"the {row.pages} row needs root (huge-page reservation)", file=sys.stderr)
            return 1

    root = Path(__file__).resolve().parent.parent

    def terminate(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)
    with tempfile.TemporaryDirectory(prefix="compare.") as tmp:
        bench = Bench(options, root, Path(tmp))
        try:
            bench.build(rows)
            # The light, full, hugepages, thp and epochs rows fix their own mode; the others follow the options.
            with open("/proc/loadavg", encoding="ascii") as loadavg:
                load = " ".join(loadavg.read().split()[:3])
            print(f"mode {'light' if options.light else 'full'}{' +large-pages' if options.large_pages else ''}"
                  f"{' (rows light/full/hugepages/thp/epochs set their own)' if options.row_names else ''}, "
                  f"threads {options.threads}, {options.secs} s per run, {options.rounds} rounds; "
                  f"{len(os.sched_getaffinity(0))} CPUs, load {load}", flush=True)
            summary = [bench.compare(row) for row in rows]
        except (Failure, OSError) as failure:
            print(failure, file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            return 130
        finally:
            bench.stop_all()
            bench.restore_pages()

    print()
    print(TABLE.format("config", "A vs B", "med A", "med B", "A/B", "min..max", "best", "clean(n)", "others",
                       "init s A/B", "peak MB A/B"))
    for line in summary:
        print(line)
    print(FOOTNOTE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
