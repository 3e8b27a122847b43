"""The --http endpoint against hostile clients on the loopback: a crowd that holds
connections open, sends its request a byte a second, or floods it with endless
header lines, a 256 MiB request line and a million headers, while an authorised
scrape must still be answered within a second, the miner's memory and descriptors
stay put and the mining goes on, until every kind of client has been cut by the
endpoint and come back and a share has reached the pool; more idle clients than
the endpoint takes push the oldest idle ones out, and a process that holds more
idle connections than the endpoint takes, opening each again as it is closed,
still leaves every scrape answered within a second. Then a table of single requests: Range, the absolute
form, the Host check without a token, tokens sent byte for byte, localhost on
every address, a NUL byte in the target, raw or as %00.

Every hostile client is bounded in time and talks only to 127.0.0.1.
"""

import errno
import json
import os
import selectors
import socket
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from test_http import CONTENT_TYPES, start_idle_miner  # noqa: E402

LIMIT = 256             # connections the endpoint holds at once (k_max_connections)
CLOSING = 64            # connections shut down to make room and not yet closed, at most (k_max_closing)
HORDE = 300             # idle connections held by one hostile process, more than LIMIT
SCRAPES = 20
REQUEST_TIME = 5.0      # a request must have come this long after the connect (k_request_time)
ANSWER_TIME = 1.0       # what an authorised scrape may take, whatever the crowd does
RSS_GROWTH = 32 * h.MIB     # all 256 connections at their 32 KiB cap come to 8 MiB
FD_SLACK = 8            # descriptors beyond one per open connection (pool reconnects, epoll)
MIB_LINE = b"a" * h.MIB


# ---------------------------------------------------------------- hostile clients

class Crowd:
    """Hostile clients, each a thread that connects to 127.0.0.1:port, misbehaves until
    the endpoint closes it, and comes back, until stop()."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.threads = []
        self.connects = {}   # kind -> connections made
        self.lock = threading.Lock()

    def add(self, kind, count, behaviour):
        for _ in range(count):
            thread = threading.Thread(target=self._run, args=(kind, behaviour), daemon=True, name=kind)
            self.threads.append(thread)
            thread.start()

    def _run(self, kind, behaviour):
        state = {}
        while not self.stopping.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as sock:
                    with self.lock:
                        self.connects[kind] = self.connects.get(kind, 0) + 1
                    if behaviour(self, sock, state) == "done":
                        return
            except OSError:
                pass
            self.stopping.wait(0.05)

    def closed_by_peer(self, sock, wait):
        """Waits up to `wait` seconds for the endpoint to close sock (or answer on it)."""
        sock.settimeout(wait)
        try:
            return sock.recv(4096) == b"" or True
        except socket.timeout:
            return False
        except OSError:
            return True

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(10)


def idle(crowd, sock, state):
    while not crowd.stopping.is_set() and not crowd.closed_by_peer(sock, 0.5):
        pass


def byte_a_second(crowd, sock, state):
    sock.sendall(b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    while not crowd.stopping.is_set():
        sock.sendall(b"x")
        if crowd.closed_by_peer(sock, 1.0):
            return


def endless_headers(crowd, sock, state):
    sock.sendall(b"GET /status HTTP/1.1\r\n")
    block = b"X-Filler: 0123456789\r\n" * 3000
    while not crowd.stopping.is_set():
        sock.sendall(block)


def flood(crowd, sock, state, block, blocks, start=b""):
    """Sends `block` until `blocks` of them have gone in all (across reconnects), `start`
    first while none has; "done" then."""
    if state.setdefault("sent", 0) == 0 and start:
        sock.sendall(start)
    while state["sent"] < blocks and not crowd.stopping.is_set():
        sock.sendall(block)
        state["sent"] += 1
    if state["sent"] >= blocks:
        return "done"


def long_line(crowd, sock, state):
    """256 MiB without a line feed, in all."""
    return flood(crowd, sock, state, MIB_LINE, 256)


def million_headers(crowd, sock, state):
    """A million short headers, in all."""
    return flood(crowd, sock, state, b"h: v\r\n" * 10000, 100,
                 start=b"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n")


class IdleHolder(threading.Thread):
    """One hostile process's thread: holds `count` connections to 127.0.0.1:port that
    never send a byte, each opened again as soon as the endpoint closes it, until stop()."""

    def __init__(self, port, count):
        super().__init__(daemon=True, name="idle holder")
        self.port, self.count = port, count
        self.stopping = threading.Event()
        self.connects = 0   # connections made, the first `count` included
        self.closed = 0     # of those, closed by the endpoint (and opened again)

    def _open(self, selector):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        selector.register(sock, selectors.EVENT_READ)
        self.connects += 1
        return True

    def run(self):
        with selectors.DefaultSelector() as selector:
            try:
                missing = self.count
                while not self.stopping.is_set():
                    while missing and self._open(selector):
                        missing -= 1
                    for key, _ in selector.select(timeout=0.05):
                        try:
                            if key.fileobj.recv(4096):
                                continue   # an answer to a request never sent: nothing to do
                        except BlockingIOError:
                            continue
                        except OSError:
                            pass
                        selector.unregister(key.fileobj)
                        key.fileobj.close()
                        self.closed += 1
                        missing += 1
            finally:
                for key in list(selector.get_map().values()):
                    key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.join(10)


def wait_for(what, predicate, timeout):
    """Asks predicate() every 0.05 s until it is true; AssertionError after timeout."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %ss" % (what, timeout))
        time.sleep(0.05)


def at_end(sock):
    """The peer has ended the connection: its end of file (or a reset) has come on
    sock, a non-blocking socket."""
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def timed_get(url, token, timeout):
    """(seconds taken, status, body), or (seconds, None, the error)."""
    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return time.monotonic() - started, response.status, response.read()
    except Exception as error:   # noqa: BLE001 - any failure is one bad scrape
        return time.monotonic() - started, None, repr(error)


class HostileCrowd(unittest.TestCase):

    def test_a_scrape_is_answered_while_a_crowd_abuses_the_endpoint(self):
        token = "token-" + os.urandom(12).hex()
        s = m.MiningSession(self, threads=1, env=m.monitoring_env(QUENMAR_HTTP_TOKEN=token))
        s.wait_shares(1)
        miner = s.miner
        base_rss, base_fds = miner.rss(), miner.fd_count()
        sampler = h.RssSampler(self, miner)
        received_before = s.received()
        h.log("before the abuse: VmRSS %.1f MiB, %d descriptors" % (base_rss / h.MIB, base_fds))

        crowd = Crowd(s.http_port)
        self.addCleanup(crowd.stop)
        started = time.monotonic()
        clients = {"256 MiB line": 1, "million headers": 1, "endless headers": 2, "idle": 40, "byte a second": 6}

        def came_back(kinds):
            """Every client of these kinds connected, and one of each was cut and came back."""
            with crowd.lock:
                return all(crowd.connects.get(kind, 0) > clients[kind] for kind in kinds)
        # The floods first, while nothing else holds the endpoint, so that they are read:
        # until the endpoint has read enough of each to cut it.
        floods = ("256 MiB line", "million headers", "endless headers")
        crowd.add("256 MiB line", 1, long_line)
        crowd.add("million headers", 1, million_headers)
        crowd.add("endless headers", 2, endless_headers)
        wait_for("the endpoint cut each flood once", lambda: came_back(floods), h.T_QUICK)
        crowd.add("idle", 40, idle)
        crowd.add("byte a second", 6, byte_a_second)

        # Until the endpoint has cut every kind of client (idle ones and slow ones after
        # REQUEST_TIME) and each came back, and a share has reached the pool meanwhile.
        scrapes, fds = [], []
        deadline = time.monotonic() + h.T_SHARES
        while not (came_back(clients) and s.received() > received_before) and time.monotonic() < deadline:
            for path in ("/status", "/metrics"):
                took, status, body = timed_get(s.base + path, token, timeout=5)
                scrapes.append((round(time.monotonic() - started, 2), path, round(took, 3), status))
                if status == 200 and path == "/status":
                    m.check_status_shape(self, json.loads(body))
            fds.append(miner.fd_count())
            time.sleep(0.1)
        ended = time.monotonic()
        crowd.stop()
        peak_rss = sampler.max_between(started, ended)
        received_after = s.received()
        h.log("connections made by the crowd: %s" % crowd.connects)
        h.log("%d scrapes, slowest %.3f s; VmRSS peak %.1f MiB; descriptors %d..%d"
              % (len(scrapes), max(t for _, _, t, _ in scrapes), peak_rss / h.MIB, min(fds), max(fds)))

        self.assertTrue(miner.alive(), miner.describe())
        failed = [scrape for scrape in scrapes if scrape[3] != 200 or scrape[2] >= ANSWER_TIME]
        self.assertEqual(failed, [], "scrapes that failed or took %s s or more (at, path, took, status)"
                         % ANSWER_TIME)
        # A sanitizer's allocator keeps freed memory in quarantine (AddressSanitizer's
        # holds up to 256 MiB), so resident memory says nothing about the endpoint there.
        if not os.environ.get("QUENMAR_SANITIZE"):
            self.assertLess(peak_rss - base_rss, RSS_GROWTH,
                            "VmRSS %.1f MiB -> %.1f MiB" % (base_rss / h.MIB, peak_rss / h.MIB))
        self.assertLessEqual(max(fds), base_fds + LIMIT + FD_SLACK, fds)
        self.assertGreater(received_after, received_before, "no share reached the pool during the abuse")
        # Each kind was cut and came back at least once: the endpoint ends them itself.
        for kind in ("idle", "byte a second", "endless headers"):
            self.assertGreater(crowd.connects.get(kind, 0), clients[kind], kind)
        # Once the crowd has gone, the endpoint closes what it still held of it.
        miner.wait_proc(miner.fd_count, lambda count: count <= base_fds + 2, "the crowd's connections closed")

        # More idle clients than the endpoint takes: each one beyond takes the place of
        # the oldest that has sent nothing, and so does one more, whose request is served.
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        for _ in range(LIMIT + 24):
            held.append(socket.create_connection(("127.0.0.1", s.http_port), timeout=5))
            held[-1].setblocking(False)   # looked at, never waited on
        # The endpoint accepts in order: once it holds the last, it has taken every one;
        # once it holds none of those it cut (their end of file has come), it has closed
        # the connections it pushed out, which keep a descriptor until then.
        miner.wait_proc(lambda: (m.endpoint_holds(miner, s.http_port, held[-1:]),
                                 m.endpoint_holds(miner, s.http_port, [sock for sock in held if at_end(sock)])),
                        lambda counts: counts == (1, 0),
                        "the last of %d idle connections accepted, and those pushed out closed" % len(held))
        fds_full = miner.fd_count()
        late_started = time.monotonic()
        late = m.exchange(s.http_port, m.request_bytes("/status", [("Host", "127.0.0.1"),
                                                                   ("Authorization", "Bearer " + token)]))
        late_took = time.monotonic() - late_started
        closed = []
        for index, sock in enumerate(held):
            sock.setblocking(False)
            try:
                if sock.recv(1) == b"":
                    closed.append(index)
            except BlockingIOError:
                pass
            except OSError:
                closed.append(index)
        h.log("%d idle connections, then one with a request, answered %d in %.3f s: those closed: %s; "
              "descriptors %d" % (len(held), late[0], late_took, closed, fds_full))
        self.assertEqual(late[0], 200, "a client beyond the limit with a request was not served")
        self.assertLess(late_took, ANSWER_TIME)
        # The 25 oldest, give or take those the request time-out closed on a slow machine.
        self.assertTrue(25 <= len(closed) <= 25 + FD_SLACK, "%d of %d closed" % (len(closed), len(held)))
        self.assertLess(max(closed), 25 + FD_SLACK, closed)
        self.assertLessEqual(fds_full, base_fds + LIMIT + FD_SLACK)
        for sock in held:
            sock.close()
        held.clear()
        miner.wait_proc(miner.fd_count, lambda count: count <= base_fds + 2, "the idle connections closed")
        took, status, _ = timed_get(s.base + "/status", token, timeout=5)
        self.assertEqual(status, 200)
        self.assertLess(took, ANSWER_TIME)
        self.assertTrue(miner.alive(), miner.describe())
        miner.stop()   # then standard error is read whole
        self.assertEqual(miner.unexpected_stderr(), [])

    def test_idle_connections_held_beyond_the_limit_do_not_keep_scrapes_out(self):
        """A local process holds more idle connections than the endpoint takes and opens
        each again as soon as it is closed: every scrape is still answered within a second."""
        token = "token-" + os.urandom(12).hex()
        port = h.free_port()
        miner = start_idle_miner(self, "127.0.0.1:%d" % port, token)
        base = "http://127.0.0.1:%d" % port
        self.assertEqual(timed_get(base + "/status", token, timeout=5)[1], 200)
        base_fds = miner.fd_count()

        holder = IdleHolder(port, HORDE)
        self.addCleanup(holder.stop)
        holder.start()
        deadline = time.monotonic() + h.T_QUICK
        while holder.closed < HORDE - LIMIT:   # the endpoint is full and closing connections
            self.assertLess(time.monotonic(), deadline, "the endpoint closed %d of %d idle connections"
                            % (holder.closed, holder.connects))
            time.sleep(0.05)
        scrapes, fds = [], []
        for number in range(SCRAPES):
            path = ("/status", "/metrics")[number % 2]
            took, status, body = timed_get(base + path, token, timeout=5)
            scrapes.append((path, round(took, 3), status if status is not None else body))
            fds.append(miner.fd_count())
            time.sleep(0.1)
        connects, closed = holder.connects, holder.closed
        holder.stop()
        failed = [scrape for scrape in scrapes if scrape[2] != 200 or scrape[1] >= ANSWER_TIME]
        h.log("%d idle connections held, %d made, %d closed by the endpoint: %d of %d scrapes answered "
              "within %s s, slowest %.3f s; descriptors %d..%d"
              % (HORDE, connects, closed, SCRAPES - len(failed), SCRAPES, ANSWER_TIME,
                 max(took for _, took, _ in scrapes), min(fds), max(fds)))
        self.assertTrue(miner.alive(), miner.describe())
        self.assertEqual(failed, [], "scrapes that failed or took %s s or more (path, took, status)" % ANSWER_TIME)
        self.assertGreater(closed, HORDE - LIMIT, "the idle connections were never pushed out")
        self.assertLessEqual(max(fds), base_fds + LIMIT + CLOSING + FD_SLACK, fds)
        miner.stop()   # then standard error is read whole
        self.assertEqual(miner.unexpected_stderr(), [])


# ---------------------------------------------------------------- single requests

RANGE = ("Range", "bytes=0-9")
LONG_RANGE = ("Range", "bytes=" + ",".join("%d-%d" % (i, i) for i in range(1200)))   # about 8 KB


class Requests(unittest.TestCase):
    """(target, headers, HTTP version, status, path whose answer it must be)"""

    def check(self, port, cases):
        for target, headers, version, status, path in cases:
            with self.subTest(target=target, headers=[(n, v[:40]) for n, v in headers], version=version):
                got, answer_headers, body = m.exchange(port, m.request_bytes(target, headers, version))
                self.assertEqual(got, status, body[:200])
                self.assertNotIn("content-range", answer_headers)
                self.assertEqual(int(answer_headers["content-length"]), len(body))
                if status == 200:
                    self.assertEqual(answer_headers["content-type"], CONTENT_TYPES[path])
                    if CONTENT_TYPES[path] == "application/json":
                        json.loads(body)
                elif status == 401:
                    self.assertEqual(body, b"unauthorized\n")
                elif status == 403:
                    self.assertEqual(answer_headers["content-type"], "text/plain")
                    self.assertTrue(body.strip(), body)

    def test_without_a_token_only_loopback_hosts_are_served_whole(self):
        port = h.free_port()
        start_idle_miner(self, "127.0.0.1:%d" % port)
        here = "127.0.0.1:%d" % port
        self.check(port, [
            ("/status", [("Host", here), RANGE], "HTTP/1.1", 200, "/status"),
            ("/metrics", [("Host", here), LONG_RANGE], "HTTP/1.1", 200, "/metrics"),
            ("http://%s/status" % here, [("Host", here)], "HTTP/1.1", 200, "/status"),
            ("https://localhost/metrics", [("Host", "localhost")], "HTTP/1.1", 200, "/metrics"),
            ("HTTP://localhost:%d" % port, [("Host", "localhost")], "HTTP/1.1", 200, "/"),
            ("http://%s/nope" % here, [("Host", here)], "HTTP/1.1", 404, None),
            ("/status", [("Host", "localhost:%d" % port)], "HTTP/1.1", 200, "/status"),
            ("/status", [("Host", "LocalHost")], "HTTP/1.1", 200, "/status"),
            ("/status", [("Host", "127.9.8.7")], "HTTP/1.1", 200, "/status"),
            ("/status", [("Host", "[::1]:%d" % port)], "HTTP/1.1", 200, "/status"),
            ("/status", [], "HTTP/1.0", 200, "/status"),
            ("/status", [("Host", "attacker.example")], "HTTP/1.1", 403, None),
            ("/status", [("Host", "attacker.example:%d" % port)], "HTTP/1.1", 403, None),
            ("/status", [("Host", "127.0.0.1.attacker.example")], "HTTP/1.1", 403, None),
            ("/status", [("Host", "localhost.attacker.example:%d" % port)], "HTTP/1.1", 403, None),
            ("/status", [("Host", "10.1.2.3")], "HTTP/1.1", 403, None),
            ("/", [("Host", "[::2]")], "HTTP/1.1", 403, None),
            ("/status", [], "HTTP/1.1", 403, None),
        ])

    def test_the_token_is_compared_as_sent(self):
        # token -> [(Authorization header, status)]
        table = {
            "ab%41cd": [("Bearer ab%41cd", 200), ("Bearer ab%2541cd", 401), ("Bearer abAcd", 401)],
            "s3cret": [("Bearer s3cret", 200), ("bearer s3cret", 200), ("Bearer s3cret%00anything", 401),
                       ("Bearer s3cret ", 401), ("Bearer s3cret\t", 401), (None, 401)],
            "tail ": [("Bearer tail ", 200), ("Bearer tail", 401)],
        }
        miners = {}   # token -> (miner, port): side by side
        for token in table:
            port = h.free_port()
            miners[token] = start_idle_miner(self, "127.0.0.1:%d" % port, token, wait=False), port
        for token, cases in table.items():
            miner, port = miners[token]
            miner.out.wait_line("", timeout=h.T_START)   # the banner's last line
            rows = [("/status", [("Host", "127.0.0.1")] + ([] if auth is None else [("Authorization", auth)]),
                     "HTTP/1.1", status, "/status") for auth, status in cases]
            rows.append(("/status", [("Host", "127.0.0.1"), RANGE], "HTTP/1.1", 401, None))
            self.check(port, rows)

    def test_a_nul_in_the_target_is_refused(self):
        """A NUL byte, raw or as %00, would cut the target short where the routes read
        it ("/pause%00.css" as "/pause"): every such request is a bad one, and changes
        nothing. Each row: (method, target as sent)."""
        cases = [
            ("GET", b"/status\0x"),
            ("GET", b"/status\0"),
            ("GET", b"/metrics%00"),
            ("GET", b"/status%00.json"),
            ("GET", b"/status?x=%00"),
            ("GET", b"http://127.0.0.1/status%00"),
            ("HEAD", b"/status\0x"),
            ("POST", b"/pause\0x"),
            ("POST", b"/pause%00"),
            ("POST", b"/pause%00.css"),
        ]
        token = "nul-" + os.urandom(8).hex()
        port = h.free_port()
        start_idle_miner(self, "127.0.0.1:%d" % port, token)
        headers = [("Host", "127.0.0.1"), ("Authorization", "Bearer " + token), ("Content-Length", "0")]

        def paused():
            status, _, body = m.exchange(port, m.request_bytes("/status", headers))
            self.assertEqual(status, 200, body)
            return json.loads(body)["paused"]

        for method, target in cases:
            with self.subTest(method=method, target=target):
                status, answer_headers, body = m.exchange(port, m.request_bytes(target, headers, method=method))
                self.assertIs(paused(), False)
                self.assertEqual(status, 400, body[:200])
                self.assertEqual(answer_headers["content-type"], "text/plain")
                if method != "HEAD":
                    self.assertEqual(body, b"bad request\n")
        # The same requests without the NUL do what they say: the check above can see a pause.
        self.assertEqual(m.exchange(port, m.request_bytes("/st%61tus", headers))[0], 200)
        self.assertEqual(m.exchange(port, m.request_bytes("/pause", headers, method="POST"))[0], 200)
        self.assertIs(paused(), True)

    def test_localhost_listens_on_every_address_it_names(self):
        port = h.free_port()
        start_idle_miner(self, "localhost:%d" % port)
        addresses = {info[4][0] for info in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM)}
        h.log("localhost resolves to %s" % sorted(addresses))
        for address in sorted(addresses | {"127.0.0.1"}):
            with self.subTest(address=address):
                status, _, _ = m.exchange(port, m.request_bytes("/status", [("Host", "localhost:%d" % port)]), address)
                self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
