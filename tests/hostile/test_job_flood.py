"""Hostile pool: 10,000 jobs on one seed, as fast as the socket takes them.

Distinct job_ids and headers, one seed. Every hundredth job, and the very last
job line, is malformed (a 79-byte header) and must be refused. Checks: the
RandomX context is built once (one pair of "[seme]" lines for the whole test);
every share, including those in flight during the flood, is valid for the job
it names; no share names a refused job; once the flood is handled, from the
first share of the last accepted job on, every share is for that job (one
hashing thread: once it hashes the last job it hashes nothing older).
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import (NONEMPTY_LINE, SHARE_DEADLINE, HostileCase, fence, job_line, log,  # noqa: E402
                           starting_with)
from miner_texts import HEADER_SIZE_WRONG, JOB_REJECTED, POOL_SAYS, prefix  # noqa: E402

JOBS = 10000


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
        done = miner.out.wait_line(POOL_SAYS.format("fine raffica"), 300, start=out_mark)
        log("flood: %d jobs (%d bytes) written in %.2fs, handled %.2fs after the start"
            % (JOBS, len(data), t_sent - t0, done.time - t0))
        # Everything the flood printed on standard error came before the fence's refusal.
        _, fenced = fence(miner, conn, start=done.index + 1)
        self.assertEqual(miner.err.count(NONEMPTY_LINE, err_mark, until=fenced), refused + 1,
                         miner.err.texts(err_mark, until=fenced)[:5])
        self.assertEqual(miner.err.count(starting_with(prefix(JOB_REJECTED)), err_mark, until=fenced), refused + 1)
        self.assertEqual(miner.err.texts(err_mark, until=fenced)[0],
                         JOB_REJECTED.format(HEADER_SIZE_WRONG.format(79, 80)))

        def first_of_last_job():
            with conn._cond:
                return next((i for i, s in enumerate(conn.shares) if s.job_id == last_good.job_id), None)
        first = self.wait_for_share(first_of_last_job, "a share of the last job")
        after = conn.wait_shares(first + 3, timeout=SHARE_DEADLINE)[first:]
        log("shares: %d before the first of the last job (%d distinct jobs), %d from it on"
            % (first, len({s.job_id for s in conn.shares[:first]}), len(after)))
        for share in after:
            self.assertEqual(share.job_id, last_good.job_id,
                             "from the first share of the last job on, shares must be for it")
        bad = [s for s in conn.shares if not s.valid]
        self.assertEqual(bad, [], "shares that do not match the job they name")

        # One context build in the whole test.
        self.assert_clean_finish(connections=1, builds=1)

    def wait_for_share(self, find, what, timeout=SHARE_DEADLINE):
        """Polls the pool's shares until find() returns something other than None."""
        deadline = time.monotonic() + timeout
        while True:
            found = find()
            if found is not None:
                return found
            self.assertLess(time.monotonic(), deadline, "no %s within %ss" % (what, timeout))
            self.assertAlive()
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
