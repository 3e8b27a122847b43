"""Pause and resume of the real quenmar-miner on the test pool: POST /pause and
POST /resume of --http (a token on every address), and the keys of a terminal
on standard input. While paused nothing is hashed and no share reaches the
pool, but the connection stays; a resume hashes again at once.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import HASHING_PAUSED, HASHING_RESUMED  # noqa: E402

TOKEN = "pausa-segreta"
STILL = 4.0   # seconds over which a paused miner must not hash


class PauseOverHttp(unittest.TestCase):
    def post(self, s, path, token=TOKEN, method="POST"):
        headers = ["Authorization: Bearer " + token] if token is not None else []
        return m.curl(s.base + path, method=method, headers=headers)

    def status(self, s):
        status = m.get_json(s.base + "/status", TOKEN)
        m.check_status_shape(self, status)
        return status

    def test_pause_stops_hashing_and_resume_starts_it(self):
        s = m.MiningSession(self, threads=2, env=m.monitoring_env(QUENMAR_HTTP_TOKEN=TOKEN))
        s.wait_shares(1)
        self.assertIs(self.status(s)["paused"], False)
        self.assertIn("quenmar_paused 0\n", m.get_text(s.base + "/metrics", TOKEN))

        # The refusals change nothing.
        self.assertEqual(self.post(s, "/pause", token="sbagliato").status, 401)
        self.assertEqual(self.post(s, "/pause", token=None).status, 401)
        self.assertEqual(self.post(s, "/pause", method="GET").status, 405)
        self.assertEqual(self.post(s, "/resume", method="PUT").status, 405)
        self.assertIs(self.status(s)["paused"], False)

        mark = s.miner.out.mark()
        answer = self.post(s, "/pause")
        self.assertEqual(answer.status, 200)
        self.assertIs(m.json.loads(answer.body)["paused"], True)
        s.miner.out.wait_line(HASHING_PAUSED, start=mark)
        # A second pause is no change: no second line.
        self.assertEqual(self.post(s, "/pause").status, 200)
        time.sleep(1.0)   # the hash in flight ends
        before, received = self.status(s), s.received()
        time.sleep(STILL)
        after = self.status(s)
        self.assertEqual(after["hashes_total"], before["hashes_total"], (before, after))
        self.assertEqual(s.received(), received)
        self.assertIs(after["paused"], True)
        self.assertIs(after["connected"], True)
        self.assertEqual(after["connections"], 1)
        self.assertFalse(s.conn.eof)
        self.assertIn("quenmar_paused 1\n", m.get_text(s.base + "/metrics", TOKEN))
        self.assertEqual(s.miner.out.count(HASHING_PAUSED, start=mark), 1)

        answer = self.post(s, "/resume")
        self.assertEqual(answer.status, 200)
        self.assertIs(m.json.loads(answer.body)["paused"], False)
        s.miner.out.wait_line(HASHING_RESUMED, start=mark)
        deadline = time.monotonic() + h.T_QUICK
        while self.status(s)["hashes_total"] <= after["hashes_total"]:
            self.assertLess(time.monotonic(), deadline, "no hash after the resume\n" + s.miner.describe())
            time.sleep(0.2)
        s.wait_shares(len(s.conn.shares) + 1)
        self.assertEqual(self.post(s, "/resume").status, 200)
        self.assertEqual(s.miner.out.count(HASHING_RESUMED, start=mark), 1)
        self.assertEqual([t for t in s.miner.out.texts(mark) if t.startswith("[pausa]")],
                         [HASHING_PAUSED, HASHING_RESUMED])
        self.assertEqual(s.miner.unexpected_stderr(), [])

    def test_without_a_token_pause_is_forbidden(self):
        s = m.MiningSession(self, threads=1)
        mark = s.miner.out.mark()
        for path in ("/pause", "/resume"):
            self.assertEqual(self.post(s, path, token=None).status, 403)
        status = s.status()
        self.assertIs(status["paused"], False)
        before = status["hashes_total"]
        s.wait_status(lambda st: st["hashes_total"] > before, "hashes going on")
        self.assertEqual([t for t in s.miner.out.texts(mark) if t.startswith("[pausa]")], [])


if __name__ == "__main__":
    unittest.main()
