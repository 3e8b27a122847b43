#!/usr/bin/env python3
"""Self-test of the test pool: RandomX wrapper, share checking, and the pool over TCP.

Hashes here are built by hand rather than through testpool's helpers where it
matters, so a mistake in the pool's byte order would show up as a mismatch.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from randomx_ctypes import randomx_hash  # noqa: E402
import testpool  # noqa: E402
from testpool import Job, verify_share  # noqa: E402

TARGET = testpool.DEFAULT_TARGET


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok   " + what, flush=True)


def hand_hash(header, key, nonce_text):
    # Nonce text is the big-endian value; it lands little-endian in bytes 76..79.
    blob = header[:76] + bytes.fromhex(nonce_text)[::-1] + header[80:]
    return randomx_hash(key, blob)


def hand_valid(header, key, nonce_text, target=TARGET):
    return hand_hash(header, key, nonce_text)[::-1] <= target


def find_pair(header, key):
    """A nonce that meets TARGET whose byte-reversed text does not."""
    for n in range(1, 400):
        text = "%08x" % n
        swapped = struct.pack("<I", n).hex()
        if hand_valid(header, key, text) and not hand_valid(header, key, swapped):
            return text, swapped
    raise AssertionError("no suitable nonce found")


def test_wrapper():
    h = randomx_hash(b"test key 000", b"This is a test")
    check(h.hex() == "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f",
          "known-answer vector through the ctypes wrapper")


def test_verify():
    header = bytes(range(80))
    seed = bytes(range(1, 33))
    job = Job("t1", header, TARGET, seed, "seed_hash", height=5)
    check(job.key == seed[::-1], "seed_hash key is the seed bytes reversed")
    key_job = Job("t2", header, TARGET, seed, "seed_key")
    check(key_job.key == seed, "seed_key key is the bytes as sent")
    check(testpool.share_hash(job, 0x14a) == hand_hash(header, seed[::-1], "0000014a"),
          "pool hash uses the reversed seed_hash and a little-endian nonce")
    check(testpool.share_hash(key_job, 0x14a) != testpool.share_hash(job, 0x14a),
          "seed_hash and seed_key give different keys for the same bytes")

    good, swapped = find_pair(header, seed[::-1])
    check(verify_share(job, good) == (True, None), "locally found nonce %s accepted" % good)
    check(verify_share(job, swapped) == (False, testpool.R_ABOVE_TARGET),
          "byte-reversed nonce text %s rejected" % swapped)
    for bad in ("0000014A", "14a", "0x00014a", "000000014a", 0x14a, None):
        check(verify_share(job, bad) == (False, testpool.R_MALFORMED),
              "malformed nonce %r rejected" % (bad,))

    # Equality with the target counts as valid.
    exact = Job("t3", header, hand_hash(header, seed[::-1], good)[::-1], seed)
    check(verify_share(exact, good)[0], "hash equal to the target is valid")
    below = bytearray(exact.target)
    i = max(k for k in range(32) if below[k])   # lower the target by one unit
    below[i] -= 1
    below[i + 1:] = b"\xff" * (31 - i)
    check(not verify_share(Job("t4", header, bytes(below), seed), good)[0],
          "target one below the hash is not met")


class LineSocket:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buf = b""

    def send(self, obj):
        self.sock.sendall(json.dumps(obj, separators=(",", ":"), sort_keys=True).encode()
                          + b"\n")

    def recv(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("pool closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)


def test_subprocess():
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "testpool.py"), "--port", "0",
                             "--job-interval", "0", "--max-connections", "1"],
                            stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline().strip()
        check(first.startswith("listening 127.0.0.1:"), "pool prints %r first" % first)
        c = LineSocket(int(first.rsplit(":", 1)[1]))
        c.send({"method": "login", "params": {"address": "OVXselftest", "worker": "st"}})
        res = c.recv()
        check(res.get("type") == "login_result" and isinstance(res.get("extranonce"), str),
              "login_result received")
        job = c.recv()
        check(job.get("type") == "job" and len(job["header_template"]) == 160
              and job["clean_jobs"] is True, "job received: %s" % job["job_id"])
        header = bytes.fromhex(job["header_template"])
        key = bytes.fromhex(job["seed_hash"])[::-1]
        target = bytes.fromhex(job["share_target"])
        good, swapped = find_pair(header, key) if target == TARGET else (None, None)
        check(good is not None, "valid nonce %s found locally" % good)

        def submit(job_id, nonce):
            c.send({"method": "submit", "params": {"job_id": job_id, "nonce": nonce}})
            return c.recv()

        jid = job["job_id"]
        check(submit(jid, good) == {"type": "ack", "status": "accepted"}, "valid share accepted")
        check(submit(jid, swapped) == {"type": "ack", "status": "rejected",
                                       "reason": "hash sopra il target"},
              "bad share rejected with 'hash sopra il target'")
        check(submit(jid, good).get("reason") == "share duplicata", "duplicate rejected")
        check(submit("nope", good).get("reason") == "job sconosciuto", "unknown job rejected")
        check(submit(jid, "XYZ").get("reason") == "nonce malformato", "bad nonce rejected")
        c.send({"method": "stat", "params": {"accettati": 1, "hashrate": 40, "inviati": 5}})
        time.sleep(0.2)
        c.sock.close()
        out, _ = proc.communicate(timeout=10)
        check(proc.returncode == 0, "pool exits 0 after --max-connections 1")
        check("accepted=1 rejected=4" in out, "disconnect summary printed")
        check('"hashrate":40' in out, "stat line printed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "testpool.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        proc.stdout.readline()
        proc.terminate()
        check(proc.wait(timeout=10) == 0, "pool exits 0 on SIGTERM")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_module():
    with testpool.TestPool(job_interval=0) as pool:
        c = LineSocket(pool.port)
        conn = pool.accept(5)
        c.send({"method": "login", "params": {"address": "a", "worker": "w"}})
        check(json.loads(conn.read_line(5))["method"] == "login", "manual mode: read_line")
        conn.send_login_result("ab12")
        check(c.recv() == {"type": "login_result", "extranonce": "ab12"}, "send_login_result")
        conn.serve_shares()
        job = conn.send_job(seed=bytes(range(1, 33)), header=bytes(range(80)))
        check(c.recv()["job_id"] == job.job_id, "send_job returns the job it sent")
        good, _ = find_pair(job.header, job.key)
        c.send({"method": "submit", "params": {"job_id": job.job_id, "nonce": good}})
        check(c.recv()["status"] == "accepted", "serve_shares acks")
        share = conn.wait_shares(1, 5)[0]
        check(share == (job.job_id, good, True, None), "share recorded")
        conn.reset()
        try:
            c.sock.recv(10)
            reset_seen = False
        except ConnectionResetError:
            reset_seen = True
        check(reset_seen, "reset() sends RST")
        check(conn.read_line(1) is not None and conn.read_line(1) is None,
              "read_line gives queued lines, then None at EOF")


def main():
    start = time.time()
    test_wrapper()
    test_verify()
    test_module()
    test_subprocess()
    print("selftest passed in %.1f s" % (time.time() - start), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
