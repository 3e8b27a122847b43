"""The RandomX context outlives a connection: a reconnection whose first job has the
same seed builds nothing, while a change of seed A, B, A builds each time (the miner
keeps one context only). Every share is checked by the test pool with RandomX.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import CLOSED, SEED_READY_RE, SEED_START_LIGHT, SEED_TAG, STATUS_RE, pool_banner  # noqa: E402

KEY_B = bytes.fromhex("0badc0ffee0011")   # a "seed_key" is used as sent, at any length


class ContextReuse(unittest.TestCase):

    def seme_lines(self, miner, start, until):
        return [t for t in miner.out.texts(start, until=until) if t.startswith(SEED_TAG)]

    def wait_build(self, miner, start):
        """The two "[seme]" lines of one build, after stdout line index start."""
        ready = miner.out.wait_line(SEED_READY_RE, timeout=h.T_BUILD, start=start)
        lines = self.seme_lines(miner, start, ready)
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], SEED_START_LIGHT)
        return ready

    def test_reconnect_same_seed_then_seed_changes(self):
        h.warm_verifier(h.KEY_A, KEY_B)
        pool = h.start_pool(self, target=h.TARGET)
        address = h.address_of(pool)
        # No --worker: the name comes from HOSTNAME; no --address: the empty string.
        miner = h.start_miner(self, ["--pool", address, "--light", "--threads", "1"],
                              env=h.miner_env(HOSTNAME="e2e-host"))
        login = h.login_bytes("", "e2e-host")

        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), login)
        conn.serve_shares()   # from now on the pool checks and acknowledges every share
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        self.assertEqual(miner.out.raw(until=banner_end), pool_banner(address, "e2e-host", 1))
        mark = banner_end.index + 1
        job = conn.send_job(seed=h.SEED_A, job_id="A1", height=10)
        self.wait_build(miner, mark)
        h.wait_job_shares(self, conn, job, 2)

        # Orderly close: the miner comes back after its 1-second wait.
        h.half_close(conn)
        closed = miner.out.wait_line(CLOSED, timeout=h.T_END)
        conn2 = pool.accept(timeout=h.T_START)
        self.assertEqual(conn2.read_line(timeout=h.T_START), login)
        conn2.serve_shares()

        # Same seed on the new connection: no build. A build would have been told before
        # the job's shares, so before the fence's answer.
        job = conn2.send_job(seed=h.SEED_A, job_id="A2", height=11)
        h.wait_job_shares(self, conn2, job, 2)
        said, first_fence = h.fence(miner, conn2, start=closed.index)
        self.assertEqual(self.seme_lines(miner, closed.index, said), [])

        # Seed B (as "seed_key"), then A again: both are built.
        mark = said.index + 1
        job = conn2.send_job(seed=KEY_B, seed_field="seed_key", job_id="B1", height=12)
        mark = self.wait_build(miner, mark).index + 1
        h.wait_job_shares(self, conn2, job, 2)
        job = conn2.send_job(seed=h.SEED_A, job_id="A3", height=13)
        self.wait_build(miner, mark)
        h.wait_job_shares(self, conn2, job, 2)
        said, second_fence = h.fence(miner, conn2, start=mark)
        self.assertEqual(len(self.seme_lines(miner, 0, said)), 6)

        # The counts start again from zero on the new connection.
        stat = conn2.wait_stats(1, timeout=h.T_END)[0]
        lines = list(conn2.lines_received)
        first_stat = next(i for i, line in enumerate(lines) if line.startswith(b'{"method":"stat"'))
        sent_before = sum(1 for line in lines[:first_stat] if line.startswith(b'{"method":"submit"'))
        self.assertLessEqual(abs(stat["inviati"] - sent_before), 1, (stat, sent_before))
        status = miner.out.wait_line(STATUS_RE, start=closed.index)
        self.assertLess(int(STATUS_RE.fullmatch(status.text).group(1)), 20, status.text)
        self.assertTrue(all(s.valid for s in conn.shares + conn2.shares))
        miner.stop()   # then standard error is read whole: the fences' refusals and nothing else
        self.assertEqual(miner.err.texts(), [first_fence.text, second_fence.text])


if __name__ == "__main__":
    unittest.main()
