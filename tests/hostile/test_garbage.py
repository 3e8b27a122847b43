"""Hostile pool: garbage on the wire.

test_numbers_and_nesting (one connection, the miner mining throughout):
  - 100,000 opening brackets, a balanced 100,000-deep array inside an "error"
    without "message", 100,000 nested objects: refused as not JSON (nesting
    bound 128), nothing printed as a pool message; 128 levels in all still pass.
  - 1e999 / -1e999 in "height", "nonce_offset", an ack, a block, a login result:
    the JSON reader refuses the line (non-JSON report), so such a job is never
    taken.
  - -0 (an integer zero in JSON) and -0.0 (a float): "height":-0 is height 0,
    "nonce_offset":-0 is refused exactly like "nonce_offset":0, each time it
    comes; "nonce_offset":-0.0 is a float and so ignored (job accepted).
  - After every refused job the shares stay on the job that was current; no
    share is ever submitted for a refused job.
  - A job_id with control characters, quotes, DEL and non-ASCII text comes back
    unchanged in the shares, in the canonical compact encoding.

test_bad_utf8_and_long_lines (one connection after another):
  - a job with a 1,000,000-character job_id is accepted and its shares carry
    the id whole; so is a job whose line is exactly 1,048,576 bytes;
  - invalid UTF-8 (a 0xff byte; an encoded UTF-16 surrogate; an overlong
    encoding sent as the last line before an orderly close) ends the
    connection with "stream did not contain valid UTF-8", waits 1, 2, 4 s;
  - a job line of 1,048,577 bytes ends the connection with the line bound
    text (wait 8 s) and is never mined;
  - then a well-behaved connection mines on the kept context.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from miner_harness import (SHARE_DEADLINE, T_QUICK, HostileCase, fence, job_line, log,  # noqa: E402
                           read_login, starting_with, testpool, without_status)
from miner_texts import (CLOSED, JOB_REJECTED, JOB_TAG, LINE_TOO_LONG, LOGIN_ACCEPTED, NESTING_TOO_DEEP,  # noqa: E402
                         NEW_BLOCK, NONCE_OFFSET_WRONG, NOT_JSON, NOT_UTF8_STREAM, POOL_SAYS, READ_FAILED,
                         SEED_TAG, SHARE_REJECTED, UNKNOWN, block_lines, prefix)

NESTING = NOT_JSON.format(NESTING_TOO_DEEP.format(128))
ANY_NOT_JSON = starting_with(prefix(NOT_JSON))   # one non-JSON report, any description
BAD_UTF8_TEXT = READ_FAILED.format(NOT_UTF8_STREAM)
LINE_BOUND_TEXT = READ_FAILED.format(LINE_TOO_LONG)


class GarbageTest(HostileCase):

    def send_and_expect(self, conn, line, out=(), err=()):
        """Sends line, then a fence; once the fence is answered on both streams, checks
        that the stdout lines in between are exactly `out` and that stderr got exactly
        `err` (a regex there matches the whole line). Returns the stderr texts."""
        out_mark, err_mark = self.miner.out.mark(), self.miner.err.mark()
        conn.send_line(line)
        said, refused = fence(self.miner, conn, start=out_mark, timeout=60)
        printed = without_status(self.miner.out.texts(out_mark, until=said)[:-1])   # status lines come any time
        self.assertEqual(printed, list(out), "stdout for %r" % line[:80])
        got = self.miner.err.texts(err_mark, until=refused)[:-1]
        self.assertEqual(len(got), len(err), "stderr for %r: %r" % (line[:80], got))
        for expected, text in zip(err, got):
            if isinstance(expected, str):
                self.assertEqual(text, expected)
            else:
                self.assertIsNotNone(expected.fullmatch(text), text)
        return got

    def shares_after(self, conn, count, timeout=SHARE_DEADLINE):
        """Waits for `count` shares more than were checked so far; returns the new ones."""
        have = len(conn.shares)
        return conn.wait_shares(have + count, timeout=timeout)[have:]

    def test_numbers_and_nesting(self):
        conn = self.listener.accept()
        job0 = self.mine_well(conn, shares=1, expect_seed_lines=1)

        deep = 100000
        # Nesting.
        self.send_and_expect(conn, "[" * deep, err=[NESTING])
        self.send_and_expect(conn, '{"type":"error","x":' + "[" * deep + "]" * deep + "}",
                             err=[NESTING])
        self.send_and_expect(conn, '{"a":' * deep + "0" + "}" * deep,
                             err=[NESTING])
        inner = "[" * 127 + "]" * 127
        self.send_and_expect(conn, '{"x":%s,"type":"error"}' % inner,
                             out=[POOL_SAYS.format('{"type":"error","x":%s}' % inner)])
        self.send_and_expect(conn, '{"type":"error","x":%s}' % ("[" * 128 + "]" * 128),
                             err=[NESTING])

        # Out-of-range numbers in every numeric field: the line is not JSON.
        reports = []
        for n, (field, value) in enumerate([("height", "1e999"), ("height", "-1e999"),
                                            ("nonce_offset", "1e999"),
                                            ("nonce_offset", "-1e999")]):
            job, line = job_line(conn, "fuori-scala-%d" % n, {field: value})
            self.rejected_ids.add(job.job_id)
            reports += self.send_and_expect(conn, line, err=[ANY_NOT_JSON])
        for line in ['{"type":"ack","status":1e999}',
                     '{"type":"ack","status":"rifiutata","reason":-1e999}',
                     '{"type":"block","height":1e999,"status":"ok"}',
                     '{"type":"login_result","extranonce":1e999}',
                     '{"type":"error","message":-1e999}']:
            reports += self.send_and_expect(conn, line, err=[ANY_NOT_JSON])
        log("out-of-range reports: %r" % sorted(set(reports)))
        for text in reports:
            self.assertRegex(text, r"1e999")

        # Minus zero in non-job messages.
        self.send_and_expect(conn, '{"type":"ack","status":-0}', out=[SHARE_REJECTED.format(UNKNOWN)])
        self.send_and_expect(conn, '{"type":"ack","status":"rifiutata","reason":-0}',
                             out=[SHARE_REJECTED.format("rifiutata")])
        self.send_and_expect(conn, '{"type":"block","height":-0,"status":"ok"}',
                             out=block_lines(0, "ok"))
        self.send_and_expect(conn, '{"type":"block","height":-0.0,"status":-0}',
                             out=block_lines("-0.0", UNKNOWN))
        self.send_and_expect(conn, '{"type":"login_result","extranonce":-0}',
                             out=[LOGIN_ACCEPTED.format(0)])
        self.send_and_expect(conn, '{"type":"error","message":-0}',
                             out=[POOL_SAYS.format('{"message":0,"type":"error"}')])

        # "nonce_offset":-0 is the integer 0: refused exactly like "nonce_offset":0.
        reason = JOB_REJECTED.format(NONCE_OFFSET_WRONG.format(0, 76))
        for job_id, value in [("offset-meno-zero", "-0"), ("offset-zero", "0")]:
            job, line = job_line(conn, job_id, {"nonce_offset": value})
            self.rejected_ids.add(job.job_id)
            self.send_and_expect(conn, line, err=[reason])

        # Nothing above was taken as a job: shares stay on job0.
        for share in self.shares_after(conn, 2):
            self.assertEqual(share.job_id, job0.job_id)
            self.assertTrue(share.valid, share)

        # "height":-0 with clean_jobs: accepted, height 0.
        job_h, line = job_line(conn, "altezza-meno-zero", {"height": "-0"}, clean_jobs=True)
        self.send_and_expect(conn, line, out=[NEW_BLOCK.format(0)])
        self.wait_shares_for(conn, job_h)
        # "nonce_offset":-0.0 is a float: ignored, the job is accepted.
        job_f, line = job_line(conn, "offset-meno-zero-float", {"nonce_offset": "-0.0"},
                               clean_jobs=True, height=7)
        self.send_and_expect(conn, line, out=[NEW_BLOCK.format(7)])
        self.wait_shares_for(conn, job_f)
        # A job_id full of characters that need escaping (or must not be escaped):
        # shares carry it unchanged, in the canonical compact encoding.
        odd_id = 'ctl\x00\x01\x08\x1f "\\/ \x7f é 😀 \u2028 fine'
        job_u, line = job_line(conn, odd_id, clean_jobs=False)
        self.send_and_expect(conn, line)
        self.wait_shares_for(conn, job_u)
        raw = [l for l in list(conn.lines_received) if b"fine" in l and b'"submit"' in l][0]
        self.assertEqual(raw.decode(), testpool.compact(json.loads(raw)))
        # -0 again, after accepted jobs: refused again, same text; job_u stays current.
        job, line = job_line(conn, "offset-meno-zero-ancora", {"nonce_offset": "-0"})
        self.rejected_ids.add(job.job_id)
        self.send_and_expect(conn, line, err=[reason])
        for share in self.shares_after(conn, 2):
            self.assertEqual(share.job_id, job_u.job_id)
            self.assertTrue(share.valid, share)

        # The connection must have lasted.
        self.assert_clean_finish(connections=1, closes=0, all_shares_valid=True)

    def wait_shares_for(self, conn, job, count=1, timeout=SHARE_DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            mine = [s for s in conn.shares if s.job_id == job.job_id]
            if len(mine) >= count:
                self.assertTrue(all(s.valid for s in mine), mine)
                return mine
            self.assertLess(time.monotonic(), deadline, "no share for %s" % job.job_id[:40])
            self.assertAlive()
            time.sleep(0.2)

    def test_bad_utf8_and_long_lines(self):
        miner = self.miner
        conn = self.listener.accept()
        self.mine_well(conn, shares=1, expect_seed_lines=1)

        # A 1,000,000-character job_id: accepted, shares carry it whole.
        big, line = job_line(conn, ("J" + "0123456789" * 100000)[:1000000])
        self.assertEqual(len(big.job_id), 1000000)
        self.assertLess(len(line), 1048576)
        err_mark = miner.err.mark()
        conn.send_line(line)
        self.wait_shares_for(conn, big, count=2)
        share_lines = [l for l in list(conn.lines_received) if l.startswith(b'{"method":"submit"')
                       and len(l) > 1000000]
        self.assertTrue(share_lines)
        msg = json.loads(share_lines[0])
        self.assertEqual(len(msg["params"]["job_id"]), 1000000)
        self.assertEqual(msg["params"]["job_id"], big.job_id)
        log("share line for the 1 MB job_id: %d bytes" % len(share_lines[0]))

        # A job line of exactly 1,048,576 bytes: still within the bound.
        probe, probe_line = job_line(conn, "", register=False)
        edge_id = "E" * (1048576 - len(probe_line))
        edge, line = job_line(conn, edge_id)
        self.assertEqual(len(line), 1048576)
        conn.send_line(line)
        self.wait_shares_for(conn, edge, count=1)
        _, refused = fence(miner, conn)
        self.assertEqual(miner.err.texts(err_mark, until=refused), [refused.text])

        # Invalid UTF-8 after a valid line: the valid line is handled, the bad one
        # ends the connection (and is not handled).
        out_mark, err_mark = miner.out.mark(), miner.err.mark()
        conn.send_raw(b'{"type":"error","message":"prima"}\n'
                      b'{"type":"error","message":"non \xff valido"}\n'
                      b'{"type":"error","message":"dopo"}\n')
        ended = self.wait_retry_line(BAD_UTF8_TEXT, 1, start=err_mark)
        self.assertAlive()

        # An encoded UTF-16 surrogate (CESU-8), not UTF-8.
        conn = self.accept_after(ended, 1)
        read_login(self, conn)
        # What the ended connection printed came before a fence on this one.
        said, _ = fence(miner, conn, start=out_mark)
        self.assertEqual(miner.out.count(POOL_SAYS.format("prima"), out_mark, until=said), 1)
        self.assertEqual(miner.out.count(starting_with(POOL_SAYS.format("non")), out_mark, until=said), 0)
        self.assertEqual(miner.out.count(starting_with(POOL_SAYS.format("dopo")), out_mark, until=said), 0)
        err_mark = miner.err.mark()
        conn.send_raw(b'{"type":"error","message":"\xed\xa0\x80"}\n')
        ended = self.wait_retry_line(BAD_UTF8_TEXT, 2, start=err_mark)

        # An overlong encoding as the last line before an orderly close: still a
        # read failure, not a normal close.
        conn = self.accept_after(ended, 2)
        read_login(self, conn)
        err_mark, out_mark = miner.err.mark(), miner.out.mark()
        conn.send_raw(b'{"type":"error","message":"\xc0\xaf"}')
        time.sleep(0.5)
        conn.close()
        ended = self.wait_retry_line(BAD_UTF8_TEXT, 4, start=err_mark)

        # A job line one byte over the bound: the connection ends, the job is never
        # taken (its seed is new, so taking it would also print "[seme]" lines).
        conn = self.accept_after(ended, 4)
        read_login(self, conn)
        said, _ = fence(miner, conn, start=out_mark)
        self.assertEqual(miner.out.count(CLOSED, out_mark, until=said), 0)
        conn.serve_shares()
        err_mark, out_mark = miner.err.mark(), miner.out.mark()
        probe, probe_line = job_line(conn, "", register=False, seed=bytes(range(32)))
        over, line = job_line(conn, "O" * (1048577 - len(probe_line)), seed=bytes(range(32)))
        self.assertEqual(len(line), 1048577)
        self.rejected_ids.add(over.job_id)
        conn.send_line(line)
        ended = self.wait_retry_line(LINE_BOUND_TEXT, 8, start=err_mark)
        self.assertTrue(conn.wait_closed(T_QUICK), "the pool still reads a connection the miner ended")
        self.assertEqual(conn.shares, [])

        # Well-behaved again: context of the default seed kept, no build.
        conn = self.accept_after(ended, 8, timeout=60)
        read_login(self, conn)
        said, _ = fence(miner, conn, start=out_mark)
        self.assertEqual(miner.out.count(starting_with(SEED_TAG), out_mark, until=said), 0)
        self.assertEqual(miner.out.count(starting_with(JOB_TAG), out_mark, until=said), 0)
        self.mine_well(conn, login=False, shares=2, expect_seed_lines=0)

        self.assert_clean_finish(connections=5, closes=0)


if __name__ == "__main__":
    unittest.main()
