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

  bench/http_cost.py [--rounds R] [--secs S] [--threads N] [--light]
"""

import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--secs", type=int, default=20)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--light", action="store_true", help="light mode (default: full memory)")
    parser.add_argument("--miner", default=str(ROOT / "build" / "miner" / "quenmar-miner"))
    options = parser.parse_args()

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
