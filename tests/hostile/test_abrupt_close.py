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

The same scenario runs again over TLS (AbruptCloseTestTls: the pool behind the TLS front of
tools/testpool, which closes without close_notify).
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import HostileCase, fence, log, read_login, starting_with  # noqa: E402
from miner_texts import (CLOSED, CONNECTION_RESET, NOT_JSON, POOL_SAYS, READ_FAILED, SEED_TAG,  # noqa: E402
                         prefix)

NOT_JSON_LINE = starting_with(prefix(NOT_JSON))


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
        report = miner.err.wait_line(NOT_JSON_LINE, 60, start=err_mark)
        ended = self.wait_close_line(start=out_mark)
        log("partial line report: %r" % report.text)
        self.assertEqual(miner.out.count(starting_with(SEED_TAG), out_mark, until=ended), 0)
        self.assertAlive()

        # 2. A complete message without its line feed, then FIN: still handled.
        conn = self.accept_after(ended, 1)
        # The report and the close line come on two streams, whose lines are read apart:
        # what shows that the last line was handled within its connection is that its
        # report came before the next connection, which follows the close by a 1 s wait.
        self.assertLess(report.time, conn.accepted_at.time, "the last line must be handled before the end")
        read_login(self, conn)
        out_mark = miner.out.mark()
        conn.send_raw(b'{"type":"error","message":"ultima riga senza a capo"}')
        time.sleep(0.5)
        conn.close()
        said = miner.out.wait_line(POOL_SAYS.format("ultima riga senza a capo"), 60, start=out_mark)
        ended = miner.out.wait_line(CLOSED, 60, start=out_mark)
        self.assertLess(said.index, ended.index)
        self.assertAlive()

        # 3. Half a line, then RST: read failure, half line dropped, 2 s wait.
        conn = self.accept_after(ended, 1)
        read_login(self, conn)
        err_mark, out_mark = miner.err.mark(), miner.out.mark()
        conn.send_raw(b'{"type":"error","message":"mai vista')
        time.sleep(0.5)
        conn.reset()
        failed = self.wait_retry_line(READ_FAILED.format(CONNECTION_RESET), 2, start=err_mark)
        self.assertAlive()

        # 4. A well-behaved pool: the miner mines again. No job was accepted before,
        #    so this first job builds the context, once.
        conn = self.accept_after(failed, 2)
        self.mine_well(conn, shares=2, expect_seed_lines=1)
        # Whatever the reset connection printed came before these.
        said, refused = fence(miner, conn, start=out_mark)
        self.assertEqual(miner.err.count(NOT_JSON_LINE, err_mark, until=refused), 0,
                         "text before a reset must be dropped, not parsed")
        self.assertEqual(miner.out.count(starting_with(POOL_SAYS.format("mai vista")), out_mark, until=said), 0)
        self.assertEqual(miner.out.count(CLOSED, out_mark, until=said), 0)

        self.assert_clean_finish(connections=4, closes=2)   # one connection per attempt


class AbruptCloseTestTls(AbruptCloseTest):
    tls = True
    close_notify = False   # the pool's FIN reaches the miner without a TLS close


if __name__ == "__main__":
    unittest.main()
