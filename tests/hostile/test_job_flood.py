"""Hostile pool: 10,000 jobs on one seed, as fast as the socket takes them.

Distinct job_ids and headers, one seed. Every hundredth job, and the very last
job line, is malformed (a 79-byte header) and must be refused. Checks: the
RandomX context is built once (one pair of "[seme]" lines for the whole test);
every share, including those in flight during the flood, is valid for the job
it names; no share names a refused job; once the flood is handled and a short
settle period has passed, every share is for the last accepted job.
"""

import json
import re
import time
import unittest

from hostile_support import (HostileCase, JOB_REJECTED_PREFIX, SEED_READY_RE, SEED_START_RE,
                             SHARE_DEADLINE, job_line, log)

JOBS = 10000
SETTLE = 3.0


class JobFloodTest(HostileCase):

    def test_10000_jobs_one_seed(self):
        miner = self.miner
        conn = self.listener.accept()
        self.mine_well(conn, shares=1, expect_seed_lines=1)

        blob = []
        last_good = None
        refused = 0
        for n in range(1, JOBS + 1):
            job_id = "raffica-%05d" % n
            if n % 100 == 0 or n == JOBS:
                job, line = job_line(conn, job_id, register=False)
                # A 79-byte header: cut the 160 hex digits of the header to 158.
                msg = json.loads(line)
                msg["header_template"] = msg["header_template"][:158]
                line = json.dumps(msg, separators=(",", ":")).encode()
                self.rejected_ids.add(job_id)
                refused += 1
            else:
                job, line = job_line(conn, job_id, height=n)
                last_good = job
            blob.append(line + b"\n")
        blob.append(b'{"type":"error","message":"fine raffica"}\n')
        data = b"".join(blob)

        out_mark, err_mark = miner.out.mark(), miner.err.mark()
        t0 = time.monotonic()
        conn.send_raw(data)
        t_sent = time.monotonic()
        _, t_done, _ = miner.out.wait_for("[pool] fine raffica", 300, start=out_mark)
        log("flood: %d jobs (%d bytes) written in %.2fs, handled %.2fs after the start"
            % (JOBS, len(data), t_sent - t0, t_done - t0))
        miner.err.wait_for("^" + re.escape(JOB_REJECTED_PREFIX), 30, start=err_mark,
                           count=refused)
        self.assertEqual(miner.err.count("^.", err_mark), refused, miner.err.texts(err_mark)[:5])
        self.assertEqual(miner.err.texts(err_mark)[0],
                         JOB_REJECTED_PREFIX + "header di 79 byte invece di 80")

        time.sleep(SETTLE)
        settled = len(conn.shares)
        in_flight = conn.shares[:settled]
        after = conn.wait_shares(settled + 3, timeout=SHARE_DEADLINE)[settled:]
        log("shares: %d before the settle point (%d distinct jobs), %d after it"
            % (settled, len({s.job_id for s in in_flight}), len(after)))
        for share in after:
            self.assertEqual(share.job_id, last_good.job_id,
                             "after the settle period shares must be for the last job")
        bad = [s for s in conn.shares if not s.valid]
        self.assertEqual(bad, [], "shares that do not match the job they name")

        # One context build in the whole test.
        self.assertEqual(miner.out.count(SEED_START_RE), 1)
        self.assertEqual(miner.out.count(SEED_READY_RE), 1)
        self.assertEqual(len(self.listener.accepted), 1)
        self.assertNoRejectedSubmits()
        self.assertCleanStderr()
        self.assertAlive()


if __name__ == "__main__":
    unittest.main()
