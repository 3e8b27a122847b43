"""The README's pool protocol section against RandomX and against the real miner.

The worked example's figures (key, hashes, verdicts, the wrong-key hash) are
recomputed with the test pool's own RandomX binding, and the README's Python
share check is run on them. Then the README's conversation is played with the
miner: its login and first share must be the README's lines byte for byte,
its statistics line of the README's form. While it runs, every thread name the
miner shows must be in the README's list of thread names.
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

README = os.path.join(h.ROOT, "README.md")
HEX = r"([0-9a-f]+)"


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(text, title):
    """The text of the "## title" section, up to the next section of that level."""
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def field(text, name):
    """bytes of the hex value on the line "name   <hex>"."""
    match = re.search(r"^%s +%s$" % (re.escape(name), HEX), text, re.MULTILINE)
    if match is None:
        raise AssertionError("README: no line %r in the worked example" % name)
    return bytes.fromhex(match.group(1))


class Example:
    """The worked example as the README writes it."""

    def __init__(self, text):
        protocol = section(text, "The pool protocol, for pool operators")
        worked = protocol[protocol.index("### A worked example"):]
        self.seed_hash = field(worked, "seed_hash")
        self.key = field(worked, "key")
        self.header = field(worked, "header_template")
        self.target = field(worked, "share_target")
        # (nonce, its text, bytes 76..79, hash, the hash as a number, verdict)
        self.nonces = [(int(m[1]), m[2], bytes.fromhex(m[3]), bytes.fromhex(m[4]), bytes.fromhex(m[5]),
                        m[6] == "a share")
                       for m in re.finditer(r'^nonce (\d+) +"([0-9a-f]{8})" +bytes 76\.\.79: ((?:[0-9a-f]{2} ?){4})\n'
                                            r' +hash +%s\n +as number +%s\n +verdict +.*: (a share|not a share)$'
                                            % (HEX, HEX), worked, re.MULTILINE)]
        wrong = re.search(r"would hash nonce (\d+) under the key .* to a number of `%s`" % HEX, worked)
        self.wrong_key_nonce, self.wrong_key_number = int(wrong[1]), bytes.fromhex(wrong[2])
        self.is_share_source = re.search(r"```python\n(def is_share.*?)```", protocol, re.DOTALL)[1]
        # ("miner" or "pool", the line's bytes), in order
        self.conversation = [(m[1], m[2].encode()) for m in re.finditer(
            r"^(miner|pool) → (?:pool|miner) +(\{.*\})$", worked, re.MULTILINE)]
        monitoring = section(text, "Monitoring")
        self.thread_list = monitoring[monitoring.index("Threads are named"):monitoring.index("so `top -H")]


class ProtocolExample(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.example = Example(readme())

    def test_figures_are_randomx_s(self):
        ex = self.example
        self.assertEqual(len(ex.header), 80)
        self.assertEqual(len(ex.target), 32)
        self.assertEqual(ex.key, ex.seed_hash[::-1])
        self.assertEqual(ex.key, testpool.key_from_seed(ex.seed_hash, "seed_hash"))
        verdicts = [share for *_, share in ex.nonces]
        self.assertIn(True, verdicts, "the example shows no share")
        self.assertIn(False, verdicts, "the example shows no refused nonce")
        readme_check = {"randomx_hash": testpool.randomx_hash}
        exec(ex.is_share_source, readme_check)  # the README's own snippet
        job = testpool.Job("example", ex.header, ex.target, ex.seed_hash, "seed_hash")
        for nonce, text, nonce_bytes, hash_, number, share in ex.nonces:
            with self.subTest(nonce=nonce):
                self.assertEqual(text, "%08x" % nonce)
                self.assertEqual(nonce_bytes, nonce.to_bytes(4, "little"))
                self.assertEqual(hash_.hex(), testpool.share_hash(job, nonce).hex())
                self.assertEqual(number.hex(), hash_[::-1].hex())
                self.assertEqual(share, number <= ex.target)
                self.assertEqual(share, testpool.verify_share(job, text)[0])
                self.assertEqual(share, readme_check["is_share"](ex.key, ex.header, text, ex.target))
        unreversed = testpool.Job("unreversed", ex.header, ex.target, ex.seed_hash, "seed_key")
        self.assertEqual(ex.wrong_key_number.hex(), testpool.share_hash(unreversed, ex.wrong_key_nonce)[::-1].hex())
        self.assertGreater(ex.wrong_key_number, ex.target)
        self.assertTrue(dict((n, s) for n, *_, s in ex.nonces)[ex.wrong_key_nonce])

    def test_the_miner_holds_the_conversation(self):
        ex = self.example
        sides = [side for side, _ in ex.conversation]
        self.assertEqual(sides[0], "miner", "the conversation starts with the login")
        _, login = h.wire_message(ex.conversation[0][1])
        jobs = [json.loads(line) for side, line in ex.conversation if side == "pool" and b'"job"' in line]
        self.assertEqual(len(jobs), 1)
        self.assertEqual((jobs[0]["seed_hash"], jobs[0]["header_template"], jobs[0]["share_target"]),
                         (ex.seed_hash.hex(), ex.header.hex(), ex.target.hex()))

        listener = h.Listener(self)
        miner = h.start_miner(self, h.pool_args("127.0.0.1:%d" % listener.port, 1, login["worker"],
                                                "--address", login["address"],
                                                "--http", "127.0.0.1:%d" % h.free_port()))
        conn = listener.accept(h.CONNECT_DEADLINE)
        for side, line in ex.conversation:
            if side == "pool":
                conn.send_line(line)
                continue
            method, _ = h.wire_message(line)
            got = self.next_line_of(conn, miner, method)
            if method == "stat":
                self.assertRegex(got.decode(), "^%s$" % re.sub(r"\d+", r"\\d+", re.escape(line.decode())))
                h.check_stat(self, got)
            else:
                self.assertEqual(got, line)

        # Every thread wears a name of the README's list, the main thread the program's (as
        # the kernel keeps it: the file's name, cut to 15 bytes). Read until the signal
        # thread shows and so it is (a thread just started wears its parent's name for a
        # moment); a name the README does not list never passes.
        program = os.path.basename(h.MINER)[:15]

        def listed(name):
            if name == program:
                name = "quenmar-miner"   # whatever the file is called here
            numbered = re.fullmatch(r"(.+)-\d+", name)
            return ("`%s-" % numbered[1] if numbered else "`%s`" % name) in ex.thread_list

        def as_documented(names):
            main = [name for name, tids in names.items() if miner.pid in tids]
            return main == [program] and "signals" in names and all(listed(name) for name in names)
        miner.wait_threads(as_documented, "the signal thread, the main thread named %r and the others with "
                           "names the README lists" % program)

    def next_line_of(self, conn, miner, method):
        """The miner's next line of `method`; its shares and statistics before it are checked and passed."""
        deadline = time.monotonic() + h.SHARE_DEADLINE
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %s line from the miner\n%s" % (method, miner.describe()))
            try:
                line = conn.read_line(timeout=min(left, 1.0))
            except TimeoutError:
                continue
            self.assertIsNotNone(line, "the miner closed the connection\n" + miner.describe())
            got, _ = h.wire_message(line)
            if got == method:
                return line
            if got == "stat":
                h.check_stat(self, line)
            else:
                h.check_submit(self, line)


if __name__ == "__main__":
    unittest.main()
