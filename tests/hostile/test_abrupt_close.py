"""Hostile pool: connections that end badly.

1. The pool writes half a JSON line and closes in the orderly way (FIN): the
   partial text is handled as one last line (a non-JSON report), then the
   connection ends normally (close line, 1 s wait).
2. The pool writes a complete message without its line feed and closes: the
   message is still acted on before the close line.
3. The pool resets the connection (RST) after half a line: a read failure
   ("Connection reset by peer (os error 104)"), the half line is dropped, and
   the wait that follows is 2 s (the delay doubled after the 1 s wait).
Then a well-behaved connection: login, job, a valid share.
"""

import re
import time
import unittest

from hostile_support import (HostileCase, CLOSE_LINE, NOT_JSON_PREFIX, RESET_TEXT, read_login,
                             log)


class AbruptCloseTest(HostileCase):

    def test_partial_line_fin_then_rst_then_mines(self):
        miner = self.miner

        # 1. Half a line, then FIN.
        conn = self.listener.accept()
        read_login(self, conn)
        err_mark, out_mark = miner.err.mark(), miner.out.mark()
        self.rejected_ids.add("mezza-riga")
        conn.send_raw(b'{"type":"job","job_id":"mezza-riga","header_templ')
        time.sleep(0.5)   # let the bytes arrive before the FIN (they would anyway)
        conn.close()
        _, t_report, report = miner.err.wait_for("^" + _re(NOT_JSON_PREFIX), 60, start=err_mark)
        t_end = self.wait_close_line(start=out_mark)
        self.assertLessEqual(t_report, t_end, "the last line must be handled before the end")
        log("partial line report: %r" % report)
        self.assertEqual(miner.out.count("^\\[seme\\]", out_mark), 0)
        self.assertAlive()

        # 2. A complete message without its line feed, then FIN: still handled.
        conn = self.accept_after(t_end, 1)
        read_login(self, conn)
        out_mark = miner.out.mark()
        conn.send_raw(b'{"type":"error","message":"ultima riga senza a capo"}')
        time.sleep(0.5)
        conn.close()
        _, t_msg, _ = miner.out.wait_for("[pool] ultima riga senza a capo", 60, start=out_mark)
        _, t_end, _ = miner.out.wait_for(CLOSE_LINE, 60, start=out_mark)
        self.assertLessEqual(t_msg, t_end)
        self.assertAlive()

        # 3. Half a line, then RST: read failure, half line dropped, 2 s wait.
        conn = self.accept_after(t_end, 1)
        read_login(self, conn)
        err_mark, out_mark = miner.err.mark(), miner.out.mark()
        conn.send_raw(b'{"type":"error","message":"mai vista')
        time.sleep(0.5)
        conn.reset()
        t_err = self.wait_retry_line(RESET_TEXT, 2, start=err_mark)
        self.assertEqual(miner.err.count("^" + _re(NOT_JSON_PREFIX), err_mark), 0,
                         "text before a reset must be dropped, not parsed")
        self.assertEqual(miner.out.count("^\\[pool\\] mai vista", out_mark), 0)
        self.assertEqual(miner.out.count(CLOSE_LINE, out_mark), 0)
        self.assertAlive()

        # 4. A well-behaved pool: the miner mines again. No job was accepted before,
        #    so this first job builds the context, once.
        conn = self.accept_after(t_err, 2)
        self.mine_well(conn, shares=2, expect_seed_lines=1)

        self.assertEqual(miner.out.count(CLOSE_LINE), 2)
        self.assertEqual(len(self.listener.accepted), 4, "one connection per attempt")
        self.assertNoRejectedSubmits()
        self.assertCleanStderr()
        self.assertAlive()


def _re(text):
    return re.escape(text)


if __name__ == "__main__":
    unittest.main()
