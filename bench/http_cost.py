#!/usr/bin/env python3
"""What polling the status endpoint costs the hash rate.

One miner in pool mode against tools/testpool (a target no hash meets), with
--http on loopback. Each round has two windows of --secs seconds, one with a
poller that asks for /status and /metrics every second and one without,
their order swapped from round to round so that drift in the host hits both
alike. A window's rate is the miner's own hash count (hashes_total, read from
/status at the window's two ends, in both windows alike) over the measured
time. Prints every round, then the median rates and the median of the
per-round ratios (with poller / without).

With --baseline OLD, it measures what one request costs instead, old binary
against new in one run: one miner of each (same options, each on a pool of its
own), and in every round, in alternating order, --requests GETs of /metrics
and of /status to each; a request's cost is the CPU time the miner's "http"
thread spent on it (its schedstat, in nanoseconds), and its wall time. Prints
every round, then the medians and the median of the per-round ratios
(new / old).

  bench/http_cost.py [--rounds R] [--secs S] [--threads N] [--light]
  bench/http_cost.py --baseline OLD [--miner NEW] [--rounds R] [--requests K] [--threads N] [--light]
"""

import argparse
import os
import statistics
import sys
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "support"))
from miner_harness import Miner, address_of, free_port, get_json, testpool  # noqa: E402
from miner_texts import SEED_READY_RE  # noqa: E402


def get(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.read()


def hashes(base):
    return get_json(base + "/status")["hashes_total"]


def window(base, secs, poll):
    """Hashes per second over about secs seconds, with or without the poller."""
    h0, t0 = hashes(base), time.monotonic()
    end = t0 + secs
    while time.monotonic() < end:
        if poll:
            get(base + "/status")
            get(base + "/metrics")
        time.sleep(max(0.0, min(1.0, end - time.monotonic())))
    h1, t1 = hashes(base), time.monotonic()
    return (h1 - h0) / (t1 - t0)


def thread_cpu_ns(pid, name):
    """CPU time so far of the process's thread called name, in nanoseconds."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() != name:
                    continue
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                return int(f.read().split()[0])
        except FileNotFoundError:   # a thread that ended meanwhile
            continue
    raise SystemExit("miner %d has no thread called %s" % (pid, name))


def request_cost(miner, base, path, count):
    """Per request of path, over count requests: (CPU of the http thread, wall time), in
    microseconds, and the size of the last answer in bytes."""
    cpu0, t0 = thread_cpu_ns(miner.pid, "http"), time.monotonic()
    for _ in range(count):
        body = get(base + path)
    cpu1, t1 = thread_cpu_ns(miner.pid, "http"), time.monotonic()
    return (cpu1 - cpu0) / count / 1000.0, (t1 - t0) / count * 1e6, len(body)


def start_miner(binary, options):
    """A miner on a pool of its own whose one job no hash meets; (miner, pool, base URL)."""
    pool = testpool.TestPool(target=bytes(32), job_interval=0, serve=True, keep_lines=False).start()
    port = free_port()
    args = ["--pool", address_of(pool), "--threads", str(options.threads), "--http", "127.0.0.1:%d" % port]
    if options.light:
        args.append("--light")
    return Miner(args, binary=binary), pool, "http://127.0.0.1:%d" % port


def compare_binaries(options):
    """The cost of one request, the new binary against the baseline, alternating."""
    runs = {}
    try:
        for label, binary in (("new", options.miner), ("old", options.baseline)):
            runs[label] = start_miner(binary, options)
        for label, (miner, _, _) in runs.items():
            try:
                miner.out.wait_line(SEED_READY_RE, timeout=600)
            except AssertionError as missing:
                raise SystemExit("%s: no context ready: %s" % (label, missing)) from None
        time.sleep(5)   # VMs made, hashing steady
        figures = {(label, path): [] for label in runs for path in ("/metrics", "/status")}
        ratios = {path: [] for path in ("/metrics", "/status")}
        sizes = {}
        for r in range(1, options.rounds + 1):
            order = ("new", "old") if r % 2 else ("old", "new")
            line = []
            for label in order:
                miner, _, base = runs[label]
                for path in ("/metrics", "/status"):
                    cpu, wall, size = request_cost(miner, base, path, options.requests)
                    figures[(label, path)].append((cpu, wall))
                    sizes[(label, path)] = size
                    line.append("%s %s %.1f us cpu %.0f us wall" % (label, path, cpu, wall))
            for path in ratios:
                ratios[path].append(figures[("new", path)][-1][0] / figures[("old", path)][-1][0])
            print("round %d: %s" % (r, "; ".join(line)), flush=True)
        for path in ("/metrics", "/status"):
            new_cpu = statistics.median(c for c, _ in figures[("new", path)])
            old_cpu = statistics.median(c for c, _ in figures[("old", path)])
            new_wall = statistics.median(w for _, w in figures[("new", path)])
            old_wall = statistics.median(w for _, w in figures[("old", path)])
            print("%s, %d rounds of %d requests, %d threads, %s: http thread CPU per request new %.1f us, "
                  "old %.1f us (medians); ratio median %.3f (range %.3f..%.3f); wall new %.0f us, old %.0f us; "
                  "answer new %d bytes, old %d bytes"
                  % (path, options.rounds, options.requests, options.threads,
                     "light" if options.light else "full memory", new_cpu, old_cpu, statistics.median(ratios[path]),
                     min(ratios[path]), max(ratios[path]), new_wall, old_wall, sizes[("new", path)],
                     sizes[("old", path)]))
    finally:
        for miner, pool, _ in runs.values():
            miner.stop()   # by PID
            pool.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--secs", type=int, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--light", action="store_true", help="light mode (default: full memory)")
    parser.add_argument("--miner", default=str(ROOT / "build" / "miner" / "quenmar-miner"))
    parser.add_argument("--baseline", help="another binary: measure one request's cost, this against --miner")
    parser.add_argument("--requests", type=int, default=200, help="requests of each path per round (--baseline)")
    options = parser.parse_args()
    if options.baseline:
        compare_binaries(options)
        return

    # One job whose target no hash meets: no shares, no new jobs, nothing but hashing.
    pool = testpool.TestPool(target=bytes(32), job_interval=0, serve=True, keep_lines=False).start()
    miner = None
    try:
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        args = ["--pool", address_of(pool), "--threads", str(options.threads), "--http", "127.0.0.1:%d" % port]
        if options.light:
            args.append("--light")
        miner = Miner(args, binary=options.miner)
        try:
            miner.out.wait_line(SEED_READY_RE, timeout=600)
        except AssertionError as missing:
            raise SystemExit("no context ready: %s" % missing) from None
        time.sleep(5)   # VMs made, hashing steady

        polled, idle, ratios = [], [], []
        for r in range(1, options.rounds + 1):
            order = (True, False) if r % 2 else (False, True)
            rates = {poll: window(base, options.secs, poll) for poll in order}
            polled.append(rates[True])
            idle.append(rates[False])
            ratios.append(rates[True] / rates[False] if rates[False] > 0 else 0.0)
            print("round %d: with poller %.1f H/s, without %.1f H/s, ratio %.3f"
                  % (r, rates[True], rates[False], ratios[-1]), flush=True)
        print("%d rounds of 2 x %d s, %d threads, %s: with poller %.1f H/s, without %.1f H/s (medians); "
              "ratio median %.3f (range %.3f..%.3f)"
              % (options.rounds, options.secs, options.threads, "light" if options.light else "full memory",
                 statistics.median(polled), statistics.median(idle), statistics.median(ratios),
                 min(ratios), max(ratios)))
    finally:
        if miner is not None:
            miner.stop()   # by PID
        pool.stop()


if __name__ == "__main__":
    main()
