"""A whole pool session with two worker threads, driven line by line.

The test plays the pool by hand: it checks every line the miner writes byte for
byte, verifies every share with the test pool's own RandomX (light mode, ctypes),
acknowledges the shares itself and so knows exactly which acknowledgements the
miner could have counted when it built its statistics.
"""

import decimal
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import testpool  # noqa: E402
from miner_texts import (JOB_TAG, LOGIN_ACCEPTED, NEW_BLOCK, POOL_SAYS, SEED_READY_RE, SEED_START_LIGHT,  # noqa: E402
                         SEED_TAG, STATUS, STATUS_RE, pool_banner)

ADDRESS = "qnm1e2etestaddress0000"
WORKER = "rig-01"
THREADS = 2
# A job identifier that needs escaping on the way back: quote, backslash, tab and a
# control character are escaped; the slash, DEL and non-ASCII text travel unchanged.
BETA_ID = 'beta "q" \\ / \t é ☃ \x01 \x7f'


class FullSession(unittest.TestCase):

    def read_until(self, conn, stop, timeout):
        """Reads the miner's lines, hands each to self.on_line, until stop() is true."""
        deadline = time.monotonic() + timeout
        while not stop():
            if time.monotonic() > deadline:
                self.fail("timed out on the wire; submits=%d stats=%d\n%s" % (
                    len(self.submits), len(self.stats), self.miner.describe()))
            try:
                line = conn.read_line(timeout=0.2)
            except TimeoutError:
                self.on_tick(conn)
                continue
            self.assertIsNotNone(line, "the miner closed the connection\n" + self.miner.describe())
            self.on_line(conn, line)
            self.on_tick(conn)

    def on_line(self, conn, line):
        method, _ = h.wire_message(line)
        if method == "stat":
            self.stats.append((len(self.submits), h.check_stat(self, line)))
            return
        job_id, nonce = h.check_submit(self, line)
        job = self.jobs.get(job_id)
        self.assertIsNotNone(job, "share for an unknown job: %r" % line)
        self.assertNotIn((job_id, nonce), {(j, n) for j, n, _ in self.submits}, "duplicate share")
        ok, reason = testpool.verify_share(job, nonce)
        self.assertTrue(ok, "share %s of job %r does not verify: %s" % (nonce, job_id, reason))
        self.submits.append((job_id, nonce, time.monotonic()))
        if self.hold_acks:   # True: holding
            self.held += 1
        else:
            conn.send_ack(True)
            self.acked += 1

    def on_tick(self, conn):
        if self.hold_acks is False and self.acked >= 3 and time.monotonic() >= self.ack_until:
            # From here on acks wait until the checked stat line has come. The marker line
            # shows when the miner has handled every ack sent before it.
            self.hold_acks = True
            conn.send_message("error", message="acks-sent")

    def test_full_session(self):
        self.submits, self.stats, self.jobs = [], [], {}
        self.acked = self.held = 0
        self.hold_acks = None          # None: ack at once; False: ack, hold soon; True: hold
        self.ack_until = None
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self, target=h.TARGET)
        address = h.address_of(pool)
        # Before the miner starts: a time no later than the start of its connection, from
        # which the reporter counts its periods (a line's arrival time may come later).
        before_start = time.monotonic()
        self.miner = miner = h.start_miner(self, h.pool_args(address, THREADS, WORKER, "--address", ADDRESS))

        # Banner, then nothing more on the console until the pool says something.
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes(ADDRESS, WORKER))
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        self.assertEqual(miner.out.raw(until=banner_end), pool_banner(address, WORKER, THREADS))

        conn.send_line('{"type":"login_result","extranonce":"ab12","status":"OK"}')
        login_line = miner.out.wait_line(LOGIN_ACCEPTED.format('"ab12"'))

        # First job: the context is built, then the job is announced as a new block.
        alpha = conn.send_job(seed=h.SEED_A, job_id="alpha", height=1000, clean_jobs=True)
        self.jobs[alpha.job_id] = alpha
        self.ack_until = before_start + 7.0   # ack at once until then (and 3 acks)
        self.hold_acks = False
        job_line = miner.out.wait_line(h.starting_with(JOB_TAG), timeout=h.T_BUILD)
        intake = h.without_status(miner.out.texts(login_line.index + 1, until=job_line))
        self.assertEqual(len(intake), 3, intake)
        self.assertEqual(intake[0], SEED_START_LIGHT)
        self.assertIsNotNone(SEED_READY_RE.fullmatch(intake[1]), intake[1])
        self.assertEqual(intake[2], NEW_BLOCK.format(1000))

        # The reporter sends a stat line every 10 s from the start of the connection,
        # job or no job, and prints the status line of each report at the same time. The
        # first report made while the job was current shows its height (on a loaded machine
        # the build may outlast the first period). The wire is read on until each stat line,
        # then the console until that report's status line.
        k = 0
        deadline = time.monotonic() + h.T_BUILD + 30
        while True:
            self.read_until(conn, lambda: len(self.stats) > k, timeout=deadline - time.monotonic())
            status = miner.out.wait_lines(STATUS_RE, k + 1, timeout=h.T_QUICK)[k]
            if STATUS_RE.fullmatch(status.text).group(5) == "1000":   # its height
                break
            k += 1
        for _, early_stat in self.stats[:k]:   # reports made before the job was published
            self.assertEqual(early_stat, {"accettati": 0, "hashrate": 0, "inviati": 0})
        before, stat = self.stats[k]

        # Shares are counted before they are sent and the stat is built before it is
        # sent, so up to one share per thread may fall on either side of the stat line.
        self.assertLessEqual(abs(stat["inviati"] - before), THREADS, (stat, before))
        marker = miner.out.wait_line(POOL_SAYS.format("acks-sent")) if self.hold_acks else None
        if marker is not None and marker.time < before_start + 10 * (k + 1) - 0.5:
            # The marker was handled before the reporter read its counters (at least
            # 10 s per report after the start), and the held acks go out only now.
            self.assertEqual(stat["accettati"], self.acked, stat)
        else:   # the machine was too slow to tell; the bound still holds
            print("note: ack marker late; only checking accettati <= acks sent", file=sys.stderr)
            self.assertLessEqual(stat["accettati"], self.acked, stat)

        secs, rate, _, _, _ = STATUS_RE.fullmatch(status.text).groups()
        self.assertEqual(status.text, STATUS.format(int(secs), float(rate), stat["accettati"], stat["inviati"], 1000))
        self.assertTrue(10 * (k + 1) <= int(secs) < 10 * (k + 1) + 30, status.text)
        # The rate is hashes/10 (each hash counted as it completes) and the stat carries
        # it rounded half away from zero.
        self.assertEqual(stat["hashrate"], int(decimal.Decimal(rate).quantize(
            decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP)))

        # Release the held acks, then a second job on the same seed.
        for _ in range(self.held):
            conn.send_ack(True)
        self.acked += self.held
        self.held, self.hold_acks = 0, None   # None: ack at once from now on
        out_mark = max([status.index] + ([marker.index] if marker is not None else [])) + 1
        beta = conn.send_job(seed=h.SEED_A, job_id=BETA_ID, height=1001, clean_jobs=False)
        self.jobs[beta.job_id] = beta
        self.assertNotEqual(beta.header, alpha.header)

        def slices_seen():
            nonces = [int(n, 16) for _, n, _ in self.submits]
            return any(n < 0x80000000 for n in nonces) and any(n >= 0x80000000 for n in nonces)

        self.read_until(conn, lambda: sum(1 for j, _, _ in self.submits if j == BETA_ID) >= 4
                        and slices_seen(), timeout=h.T_SHARES)

        # Nothing about the second job on the console: same seed, no clean_jobs. Whatever the
        # miner printed for it has come by the fence's answers.
        said, refused = h.fence(miner, conn, start=out_mark)
        for text in miner.out.texts(out_mark, until=said)[:-1]:
            self.assertIsNotNone(STATUS_RE.fullmatch(text), text)
        self.assertEqual(miner.out.count(h.starting_with(SEED_TAG), until=said), 2)
        self.assertEqual(miner.err.texts(until=refused), [refused.text])

        # Two workers: worker 0 starts its nonces at 1, worker 1 at 0x80000001.
        for _, nonce, _ in self.submits:
            value = int(nonce, 16)
            self.assertTrue(1 <= value < 1 << 20 or 0x80000001 <= value < 0x80000000 + (1 << 20), nonce)
        # After its first share of the new job a worker never sends the old job again.
        first_beta = {}
        for index, (job_id, nonce, _) in enumerate(self.submits):
            worker = int(nonce, 16) >> 31
            if job_id == BETA_ID:
                first_beta.setdefault(worker, index)
            else:
                self.assertNotIn(worker, first_beta, "old job after the new one: %s" % nonce)


if __name__ == "__main__":
    unittest.main()
