#!/usr/bin/env python3
"""A soak of quenmar-miner against two loopback test pools, with trouble on a schedule.

The miner (light mode) mines on a primary pool that changes seed every few jobs and,
in turn, resets a session after a minute or more of normal mining (as NATs and proxies
do to long connections), freezes (keeps the connection but answers nothing) until the
miner's --idle-timeout leaves it, goes away for a while (the miner fails over to the
backup and fails back), and sends a job of its previous session again on a new one.

At the end it prints the figures and checks, over the whole run and every connection
of both pools: no nonce submitted twice for the same job, every share valid, the
backup reached only while the primary was away, and the miner's own count of
unanswered shares. Exit status 0 when every check holds.

    tools/soak.py --minutes 30 [--miner build/miner/quenmar-miner] [--threads 2]
"""

import argparse
import collections
import json
import os
import random
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
os.environ.setdefault("QUENMAR_TESTPOOL", os.path.join(HERE, "testpool"))
import miner_harness as h  # noqa: E402
import testpool  # noqa: E402

IDLE_TIMEOUT = 20
FAILBACK = 90


class Primary:
    """The primary pool: a test pool that can go away and come back on the same port."""

    def __init__(self, log):
        self.log = log
        self.port = h.free_port()
        self.pool = None
        self.down_since = None
        self.outages = []        # (start, end) monotonic
        self.up()

    def up(self):
        self.pool = testpool.TestPool(port=self.port, serve=True, job_interval=20, jobs_per_seed=3,
                                      log=self.log).start()
        if self.down_since is not None:
            self.outages.append((self.down_since, time.monotonic()))
            self.down_since = None

    def down(self):
        self.down_since = time.monotonic()
        self.pool.stop()
        for conn in list(self.pool.connections):
            conn.close()

    def was_down(self, at, slack=2.0):
        spans = self.outages + ([(self.down_since, float("inf"))] if self.down_since is not None else [])
        return any(start - slack <= at <= end + slack for start, end in spans)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--miner", default=h.MINER)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    h.MINER = args.miner
    random.seed(args.seed)

    events = collections.Counter()
    log_lines = []

    def log(text):
        log_lines.append((time.monotonic(), text))

    primary = Primary(log)
    backup = testpool.TestPool(serve=True, job_interval=20, jobs_per_seed=3, start_height=5000, log=log).start()
    http_port = h.free_port()

    class Case:   # the harness wants a test case for its clean-ups
        cleanups = []

        def addCleanup(self, fn, *a):
            self.cleanups.append((fn, a))

    case = Case()
    miner = h.start_miner(case, ["--pool", "127.0.0.1:%d" % primary.port, "--backup-pool", h.address_of(backup),
                                 "--threads", str(args.threads), "--light", "--worker", "soak",
                                 "--idle-timeout", str(IDLE_TIMEOUT), "--failback", str(FAILBACK),
                                 "--http", "127.0.0.1:%d" % http_port])
    start = time.monotonic()
    end = start + args.minutes * 60
    seen = []              # every primary connection handled so far
    last_job = None        # the last job of the previous primary session, to send again

    def primary_connections():
        return list(primary.pool.connections) if primary.pool else []

    plan = ["reset", "freeze", "reset", "outage", "reset", "freeze"]
    troubled = set()       # primary sessions already given their trouble
    step = 0
    try:
        while time.monotonic() < end:
            if not miner.alive():
                raise SystemExit("the miner ended: %s" % miner.describe())
            # A new primary session: sometimes it starts with a job of the previous one.
            for conn in primary_connections():
                if conn in seen:
                    continue
                seen.append(conn)
                if last_job is not None and random.random() < 0.5 and conn.logins:
                    try:
                        conn.send_job(seed=last_job.seed, job_id=last_job.job_id, header=last_job.header,
                                      target=last_job.target, height=last_job.height)
                        events["job sent again"] += 1
                    except OSError:
                        pass
            live = [c for c in primary_connections() if not c.eof and c.logins and c not in troubled]
            if not live or primary.down_since is not None:
                time.sleep(1)
                continue
            conn = live[-1]
            age = time.monotonic() - conn_started(conn, log_lines)
            action = plan[step % len(plan)]
            if age < random.uniform(61, 80):
                time.sleep(1)
                continue
            if conn.jobs:
                last_job = list(conn.jobs.values())[-1]
            step += 1
            events[action] += 1
            troubled.add(conn)
            if action == "reset":
                conn.reset()
            elif action == "freeze":
                conn._serve = False      # no acks, no login answers
                conn._stop.set()         # no more jobs: the miner leaves after its idle time-out
            else:
                primary.down()
                time.sleep(random.uniform(30, 50))
                primary.up()
    finally:
        status = fetch_status(http_port)
        miner.stop()
        for fn, a in reversed(case.cleanups):
            try:
                fn(*a)
            except Exception:
                pass
        if primary.pool:
            primary.pool.stop()
        backup.stop()

    return report(args, start, primary, backup, all_primary(seen, primary), miner, status, events, log_lines)


def conn_started(conn, log_lines):
    for t, text in log_lines:
        if text.startswith("connect " + conn.name):
            return t
    return time.monotonic()


def all_primary(seen, primary):
    conns = list(seen)
    for conn in (primary.pool.connections if primary.pool else []):
        if conn not in conns:
            conns.append(conn)
    return conns


def fetch_status(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/status" % port, timeout=10) as answer:
            return json.loads(answer.read().decode())
    except OSError:
        return None


def report(args, start, primary, backup, primary_conns, miner, status, events, log_lines):
    shares = collections.Counter()
    invalid = 0
    total = 0
    for name, conns in (("primary", primary_conns), ("backup", backup.connections)):
        for conn in conns:
            for share in conn.shares:
                total += 1
                invalid += 0 if share.valid or share.reason == testpool.R_DUPLICATE else 1
                # A job is its header and seed: a pool started again reuses job ids.
                job = conn.jobs.get(share.job_id)
                identity = (job.header, job.seed) if job is not None else (name, share.job_id)
                shares[identity + (share.nonce,)] += 1
    twice = [(key[-1], n) for key, n in shares.items() if n > 1]
    duplicates = sum(n - 1 for _, n in twice)
    backup_starts = [t for t, text in log_lines if text.startswith("connect #") and
                     any(text.startswith("connect " + c.name) for c in backup.connections)]
    spurious = [t - start for t in backup_starts if not primary.was_down(t, slack=FAILBACK / 3)]
    elapsed = time.monotonic() - start
    print("soak: %.1f minutes, %d threads, light mode" % (elapsed / 60, args.threads))
    print("  trouble: %s" % ", ".join("%s %d" % kv for kv in sorted(events.items())))
    print("  primary connections %d, backup connections %d, outages %d" % (
        len(primary_conns), len(backup.connections), len(primary.outages)))
    print("  shares submitted %d, invalid %d, submitted twice %d%s" % (
        total, invalid, duplicates, (" (nonces: %s)" % ", ".join(n for n, _ in twice[:10])) if twice else ""))
    if status:
        print("  miner: hashes %d, sent %d, accepted %d, rejected %d, unanswered %d, connections %d" % (
            status["hashes_total"], status["shares"]["sent"], status["shares"]["accepted"],
            status["shares"]["rejected"], status["shares"]["unanswered"], status["connections"]))
    print("  backup connections while the primary was up: %s" % (["%.0fs" % t for t in spurious] or "none"))
    errors = [t for t in miner.err.texts() if not t.startswith("[!!] ")]
    ok = duplicates == 0 and invalid == 0 and not spurious and not errors and status is not None
    print("  unexpected standard error: %s" % (errors[:5] or "none"))
    print("soak: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
