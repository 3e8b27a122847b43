"""What the miner prints for each kind of pool line, on which stream, byte for byte.

One miner and one connection run through tables of pool lines. After each case the
test sends two checkpoint lines, one that the miner reports on standard error (a job
whose header has a unique odd length) and one on standard output (an "error" with a
unique message); the lines between two checkpoints on each stream must be exactly the
case's expected lines. Status lines of the reporter may come at any time and are left
out of the comparison.
"""

import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import testpool  # noqa: E402
from miner_texts import (BYTE_ORDER_MARK, CUT, HEADER_SIZE_WRONG, JOB_REJECTED, JOB_WITHOUT_ID,  # noqa: E402
                         JOB_WITHOUT_SEED, JSON_INVALID_LITERAL, JSON_MISSING_QUOTE, JSON_SYNTAX_ERROR,
                         LOGIN_ACCEPTED, NEW_BLOCK, NONCE_OFFSET_WRONG, NOT_32_BYTES, NOT_HEX_DIGIT, NOT_JSON,
                         NOT_JSON_RE, ODD_HEX_LENGTH, POOL_SAYS, SEED_READY_RE, SEED_START_LIGHT, SEED_TAG,
                         SHARE_REJECTED, SHARE_REJECTED_REASON, TARGET_SIZE_WRONG, UNKNOWN, block_lines)

EASY_TARGET = bytes([0x3F]) + b"\xff" * 31     # about one hash in four


def job_line(job_id="j", seed=h.SEED_A, header=None, target=EASY_TARGET, **fields):
    """A job message as text; fields replace members (testpool.OMIT drops one)."""
    if job_id is testpool.OMIT:
        job_id, fields["job_id"] = "j", testpool.OMIT
    job = testpool.Job(job_id, header if header is not None else os.urandom(80), target, seed, "seed_hash",
                       height=7, clean_jobs=False)
    return json.dumps(job.to_message(fields))


class Checkpoints:
    """Cuts the miner's two streams into the stretches that belong to each case: after
    each case a fence (a pool message on standard output, a refused job on standard
    error) whose answers close the case's stretch on each stream."""

    def __init__(self, testcase, miner, conn, out_start, err_start=0):
        self.t, self.miner, self.conn = testcase, miner, conn
        self.out_start, self.err_start = out_start, err_start
        self.out_mark = None   # the last fence's answer on standard output
        self.err_marks = []    # every fence's answer on standard error

    def check(self, name, lines, out=(), err=()):
        for line in lines:
            self.conn.send_line(line)
        self.out_mark, err_mark = h.fence(self.miner, self.conn, start=self.out_start, timeout=h.T_BUILD)
        self.err_marks.append(err_mark)
        got_out = h.without_status(self.miner.out.texts(self.out_start, until=self.out_mark))[:-1]
        got_err = self.miner.err.texts(self.err_start, until=err_mark)[:-1]
        self.out_start, self.err_start = self.out_mark.index + 1, err_mark.index + 1
        for stream, got, want in (("stdout", got_out, out), ("stderr", got_err, err)):
            self.t.assertEqual(len(got), len(want), "%s: %s %r" % (name, stream, got))
            for text, expected in zip(got, want):
                if isinstance(expected, re.Pattern):
                    self.t.assertIsNotNone(expected.fullmatch(text), "%s: %s %r" % (name, stream, text))
                else:
                    self.t.assertEqual(text, expected, "%s: %s" % (name, stream))


def submits_from(testcase, conn, start):
    """(job_id, nonce) of the submit lines the pool received from index start on."""
    found = []
    for line in list(conn.lines_received)[start:]:
        method, _ = h.wire_message(line)
        if method == "submit":
            found.append(h.check_submit(testcase, line))
    return found


class PoolMessages(unittest.TestCase):

    def start(self, threads=1):
        h.warm_verifier(h.KEY_A)
        pool = h.start_pool(self, target=EASY_TARGET)
        address = h.address_of(pool)
        miner = h.start_miner(self, h.pool_args(address, threads, "e2e"))
        conn = pool.accept(timeout=h.T_START)
        self.assertEqual(conn.read_line(timeout=h.T_START), h.login_bytes("", "e2e"))
        banner_end = miner.out.wait_line("", timeout=h.T_START)
        return miner, conn, banner_end

    def wait_submits(self, conn, start, job_id, count, timeout=h.T_SHARES):
        """Waits for count submits of job_id after line index start; every submit since
        start must be of job_id and verify against the pool's copy of the job."""
        deadline = time.monotonic() + timeout
        while True:
            found = submits_from(self, conn, start)
            for got_id, nonce in found:
                self.assertEqual(got_id, job_id)
                ok, reason = testpool.verify_share(conn.jobs[job_id], nonce)
                self.assertTrue(ok, "%s %s: %s" % (job_id, nonce, reason))
            if len(found) >= count:
                return found
            self.assertLess(time.monotonic(), deadline, "%d of %d shares of %r" % (len(found), count, job_id))
            time.sleep(0.2)

    def test_each_pool_line_prints_its_line(self):
        miner, conn, banner_end = self.start()
        cp = Checkpoints(self, miner, conn, banner_end.index + 1)
        cases = [
            ("login_result text", ['{"type":"login_result","extranonce":"ab12"}'],
             [LOGIN_ACCEPTED.format('"ab12"')], []),
            ("login_result object", ['{"extranonce": {"b": [1, 2.5, "x"], "a": null}, "type": "login_result"}'],
             [LOGIN_ACCEPTED.format('{"a":null,"b":[1,2.5,"x"]}')], []),
            ("login_result without extranonce", ['{"type":"login_result","status":"ok"}'],
             [LOGIN_ACCEPTED.format(UNKNOWN)], []),
            ("ack accepted", ['{"type":"ack","status":"accepted"}'], [], []),
            ("ack rejected", ['{"type":"ack","status":"rejected","reason":"hash sopra il target"}'],
             [SHARE_REJECTED_REASON.format("rejected", "hash sopra il target")], []),
            ("ack empty reason", ['{"type":"ack","status":"rejected","reason":""}'],
             [SHARE_REJECTED.format("rejected")], []),
            ("ack without status", ['{"type":"ack","reason":"x"}'], [SHARE_REJECTED_REASON.format(UNKNOWN, "x")], []),
            ("ack status not text", ['{"type":"ack","status":5,"reason":7}'], [SHARE_REJECTED.format(UNKNOWN)], []),
            ("ack status in capitals", ['{"type":"ack","status":"Accepted"}'], [SHARE_REJECTED.format("Accepted")],
             []),
            ("block", ['{"type":"block","height":1234,"status":"trovato"}'], block_lines(1234, "trovato"), []),
            ("block text height", ['{"type":"block","height":"abc"}'], block_lines('"abc"', UNKNOWN), []),
            ("block bare", ['{"type":"block","status":7}'], block_lines(UNKNOWN, UNKNOWN), []),
            ("error", ['{"type":"error","message":"manutenzione alle 12:00"}'],
             [POOL_SAYS.format("manutenzione alle 12:00")], []),
            ("pool_suspended", ['{"type":"pool_suspended","message":"pool sospesa"}'],
             [POOL_SAYS.format("pool sospesa")], []),
            ("error without message", ['{"type":"error", "code":7}'], [POOL_SAYS.format('{"code":7,"type":"error"}')],
             []),
            ("pool_suspended, message not text", ['{"type":"pool_suspended","message":5}'],
             [POOL_SAYS.format('{"message":5,"type":"pool_suspended"}')], []),
            ("repeated key: the last counts", ['{"type":"error","message":"primo","message":"ultimo"}'],
             [POOL_SAYS.format("ultimo")], []),
            ("carriage return and white space", [b'{"type":"error","message":"crlf"}\r',
                                                 ' \t\u00a0{"type":"error","message":"spazi"}\u3000 '],
             [POOL_SAYS.format("crlf"), POOL_SAYS.format("spazi")], []),
            ("blank lines", ["", "   ", "\t\r", "\u2028"], [], []),
            ("ignored values", ["[1,2]", "42", '"job"', "null", '{"message":"x"}', '{"type":"Job","message":"x"}',
                                '{"type":5}', '{"type":"unknown","message":"x"}', '{"type":null}'], [], []),
            ("not JSON", ["not json", '{"type":"error","message":"a"} {"type":"error","message":"b"}',
                          '{"type":"error","message":"c"} coda', '{"type":"error","message":"d"'],
             [], [NOT_JSON_RE] * 4),
            ("a byte-order mark is not white space", ['\ufeff{"type":"error","message":"bom"}'], [],
             [NOT_JSON.format(BYTE_ORDER_MARK)]),
        ]
        for name, lines, out, err in cases:
            with self.subTest(name):
                cp.check(name, lines, out, err)
        self.assertFalse(conn.eof)

    def test_pool_texts_cannot_drive_the_terminal(self):
        """Escape sequences, line breaks that would forge a line of the miner's, NUL, DEL
        and C1 controls print as visible escapes, one console line per message."""
        miner, conn, banner_end = self.start()
        cp = Checkpoints(self, miner, conn, banner_end.index + 1)
        cases = [
            ("window title and screen clear", ['{"type":"error","message":"\\u001b]0;pwned\\u0007\\u001b[2J\\u001b[H"}'],
             [POOL_SAYS.format("\\u001b]0;pwned\\u0007\\u001b[2J\\u001b[H")], []),
            ("clipboard write", ['{"type":"pool_suspended","message":"\\u001b]52;c;cm0gLXJmIH4=\\u0007"}'],
             [POOL_SAYS.format("\\u001b]52;c;cm0gLXJmIH4=\\u0007")], []),
            ("forged share and status lines", [
                '{"type":"ack","status":"rejected","reason":"x\\r[share] accepted\\n[   10s]  999.0 H/s"}'],
             [SHARE_REJECTED_REASON.format("rejected", "x\\u000d[share] accepted\\u000a[   10s]  999.0 H/s")], []),
            ("NUL, DEL and C1", ['{"type":"block","height":1,"status":"a\\u0000b\\u007fc\\u009b31md"}'],
             block_lines(1, "a\\u0000b\\u007fc\\u009b31md"), []),
            ("C1 in an extranonce", ['{"type":"login_result","extranonce":"\\u009d0;t\\u009c"}'],
             [LOGIN_ACCEPTED.format('"\\u009d0;t\\u009c"')], []),
            ("control characters quoted by the JSON reader", ['"\u009b2J', "\x7f"], [],
             [NOT_JSON.format(JSON_SYNTAX_ERROR.format(6, JSON_MISSING_QUOTE, '"\\u009b2J')),
              NOT_JSON.format(JSON_SYNTAX_ERROR.format(1, JSON_INVALID_LITERAL, "\\u007f"))]),
        ]
        for name, lines, out, err in cases:
            with self.subTest(name):
                cp.check(name, lines, out, err)

        # One 1 MiB line that is not JSON, quoted whole by the reader, prints one
        # bounded line: the first 1000 characters and how many were left out.
        huge = '"' + "a" * ((1 << 20) - 1)
        description = JSON_SYNTAX_ERROR.format((1 << 20) + 1, JSON_MISSING_QUOTE, huge)
        cp.check("a 1 MiB line that is not JSON", [huge], [],
                 [NOT_JSON.format(description[:1000] + CUT.format(len(description) - 1000))])
        self.assertFalse(conn.eof)

    def test_rejected_jobs_change_nothing(self):
        miner, conn, _ = self.start()
        keep = conn.send_job(seed=h.SEED_A, job_id="keep", target=EASY_TARGET, clean_jobs=False)
        ready = miner.out.wait_line(SEED_READY_RE, timeout=h.T_BUILD)
        self.wait_submits(conn, 1, "keep", 1)
        cp = Checkpoints(self, miner, conn, ready.index + 1)
        o = testpool.OMIT
        cases = [
            ("header of 79 bytes", job_line("bad-1", header=os.urandom(79)), HEADER_SIZE_WRONG.format(79, 80)),
            ("nonce_offset 39, new seed", job_line("bad-2", seed=h.SEED_B, nonce_offset=39),
             NONCE_OFFSET_WRONG.format(39, 76)),
            ("no seed", job_line("bad-3", seed_hash=o), JOB_WITHOUT_SEED),
            ("seed_hash of 31 bytes", job_line("bad-4", seed_hash="ab" * 31), NOT_32_BYTES.format(31)),
            ("share_target of odd length", job_line("bad-5", share_target="abc"), ODD_HEX_LENGTH.format(3)),
            ("share_target of 31 bytes", job_line("bad-6", share_target="ff" * 31), TARGET_SIZE_WRONG.format(31)),
            ("header not hex", job_line("bad-7", header_template="zz" * 80), NOT_HEX_DIGIT),
            ("no job_id", job_line(job_id=o), JOB_WITHOUT_ID),
        ]
        for name, line, reason in cases:
            with self.subTest(name):
                cp.check(name, [line], [], [JOB_REJECTED.format(reason)])
        # The workers go on with the job they had: the next shares are all of "keep".
        self.wait_submits(conn, len(conn.lines_received), "keep", 3)
        cp.check("nothing more", [], [], [])
        self.assertEqual([line.text for line in miner.out.find(h.starting_with(SEED_TAG), until=cp.out_mark)],
                         [SEED_START_LIGHT, ready.text])
        self.assertIs(keep, conn.jobs["keep"])

    def test_accepted_jobs_and_a_job_after_a_non_json_line(self):
        miner, conn, _ = self.start()
        conn.send_job(seed=h.SEED_A, job_id="first", target=EASY_TARGET, clean_jobs=False)
        ready = miner.out.wait_line(SEED_READY_RE, timeout=h.T_BUILD)
        cp = Checkpoints(self, miner, conn, ready.index + 1)
        o = testpool.OMIT
        cases = [   # all on the context at hand: no "[seme]" line
            ("clean_jobs without height", job_line("a1", clean_jobs=True, height=o), "-1"),
            ("negative height", job_line("a2", clean_jobs=True, height=-5), "-5"),
            ("fractional height", job_line("a3", clean_jobs=True, height=12.0), "-1"),
            ("height above the signed range", job_line("a4", clean_jobs=True, height=9223372036854775808), "-1"),
            ("nonce_offset 76", job_line("a5", clean_jobs=True, nonce_offset=76), "7"),
            ("nonce_offset -1", job_line("a6", clean_jobs=True, nonce_offset=-1), "7"),
            ("nonce_offset 76.5", job_line("a7", clean_jobs=True, nonce_offset=76.5), "7"),
            # The context at hand is that of SEED_A, whose key is its bytes reversed.
            ("seed_key null: seed_hash counts", job_line("a8", clean_jobs=True, seed_key=None), "7"),
            ("seed_key with the same key", job_line("a9", clean_jobs=True, seed_hash=o, seed_key=h.KEY_A.hex()),
             "7"),
            ("seed_key before seed_hash", job_line("a10", clean_jobs=True, seed_key=h.KEY_A.hex(),
                                                   seed_hash=h.SEED_B.hex()), "7"),
        ]
        for name, line, height in cases:
            with self.subTest(name):
                cp.check(name, [line], [NEW_BLOCK.format(height)], [])
        clean_false = job_line("a11", clean_jobs="true")
        cp.check("clean_jobs not a boolean", [clean_false], [], [])

        # A non-JSON line, then a job: the connection goes on and the job is hashed.
        start = len(conn.lines_received)
        conn.send_line("{oops")
        after = conn.send_job(seed=h.SEED_A, job_id="after", target=EASY_TARGET, height=2000, clean_jobs=True)
        cp.check("job after a non-JSON line", [], [NEW_BLOCK.format(2000)], [NOT_JSON_RE])
        deadline = time.monotonic() + h.T_SHARES
        while not [s for s in submits_from(self, conn, start) if s[0] == "after"]:
            self.assertLess(time.monotonic(), deadline, "no share of the job after the non-JSON line")
            time.sleep(0.2)
        found = submits_from(self, conn, start)
        first = [s[0] for s in found].index("after")
        for job_id, nonce in found[first:]:   # one thread: once on "after", only "after"
            self.assertEqual(job_id, "after")
            self.assertEqual(testpool.verify_share(after, nonce), (True, None))
        cp.check("nothing more", [], [], [])
        self.assertEqual(miner.out.count(h.starting_with(SEED_TAG), until=cp.out_mark), 2)

    def test_lines_longer_than_the_read_buffer(self):
        miner, conn, banner_end = self.start()
        cp = Checkpoints(self, miner, conn, banner_end.index + 1)
        # 20 KB with multi-byte characters, so that some fall across 8192-byte reads;
        # the console shows the first 1000 characters of it.
        message = ("àèìòù€☃" * 1000 + "x" * 6000)[:13000] + "fine"
        long_line = json.dumps({"type": "error", "message": message}, ensure_ascii=False)
        self.assertGreater(len(long_line.encode()), 20000)
        cp.check("20 KB error message", [long_line],
                 [POOL_SAYS.format(message[:1000] + CUT.format(len(message) - 1000))], [])

        # A line of exactly 1048576 bytes before its line feed is still a line.
        head, tail = '{"type":"error","message":"', '"}'
        bound_message = "m" * ((1 << 20) - len(head) - len(tail))
        bound_line = head + bound_message + tail
        self.assertEqual(len(bound_line), 1 << 20)
        cp.check("line of 1048576 bytes", [bound_line],
                 [POOL_SAYS.format(bound_message[:1000] + CUT.format(len(bound_message) - 1000))], [])

        # A job whose identifier alone is 20,000 characters: its shares echo it unchanged.
        long_id = "".join("%05d-" % i for i in range(3334))[:20000]
        start = len(conn.lines_received)
        job = conn.send_job(seed=h.SEED_A, job_id=long_id, target=EASY_TARGET, height=5)
        miner.out.wait_line(NEW_BLOCK.format(5), timeout=h.T_BUILD)
        deadline = time.monotonic() + h.T_SHARES
        while len(submits_from(self, conn, start)) < 2:
            self.assertLess(time.monotonic(), deadline, "no shares of the long job")
            time.sleep(0.2)
        for job_id, nonce in submits_from(self, conn, start):
            self.assertEqual(job_id, long_id)
            self.assertEqual(testpool.verify_share(job, nonce), (True, None))
        miner.stop()   # then standard error is read whole: the fences' refusals only
        self.assertEqual(miner.err.texts(), [line.text for line in cp.err_marks])


if __name__ == "__main__":
    unittest.main()
