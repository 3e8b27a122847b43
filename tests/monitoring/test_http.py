"""GET /status, /metrics and /history of --http during a real mining session on
the test pool, the answers to other paths, methods and missing tokens, and the
command-line refusals (an address off the loopback without a token, a port in use).

The session's figures are checked against what the test pool itself received,
checked and acknowledged: while shares flow, the miner's counts must lie between
the pool's counts read before and after the request; after a job that no hash
meets, they must equal them.
"""

import json
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import (ADDRESS_IN_USE, BANNER_HTTP, CONNECTION_REFUSED, ERROR_TAG, HTTP_BIND_FAILED,  # noqa: E402
                         HTTP_NOT_LOOPBACK, RETRY, STATUS_RE, UNREACHABLE, USAGE, line_re)

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
CONTENT_TYPES = {"/status": "application/json", "/metrics": METRICS_TYPE,
                 "/history": "application/json", "/": "text/html; charset=utf-8"}
# name: (type, labels of its samples)
FAMILIES = {
    "quenmar_hashes_total": ("counter", [{}]),
    "quenmar_shares_sent_total": ("counter", [{}]),
    "quenmar_shares_accepted_total": ("counter", [{}]),
    "quenmar_shares_rejected_total": ("counter", [{}]),
    "quenmar_shares_unanswered_total": ("counter", [{}]),
    "quenmar_connections_total": ("counter", [{}]),
    "quenmar_hashrate": ("gauge", [{"window": "10s"}, {"window": "60s"}, {"window": "15m"}]),
    "quenmar_thread_hashrate": ("gauge", [{"thread": "0"}]),   # the sessions here hash on one thread
    "quenmar_connected": ("gauge", [{}]),
    "quenmar_paused": ("gauge", [{}]),
    "quenmar_job_height": ("gauge", [{}]),
    "quenmar_uptime_seconds": ("gauge", [{}]),
    "quenmar_datasets": ("gauge", [{}]),
    "quenmar_build_info": ("gauge", None),   # one sample, labelled with the version
    "quenmar_pool_info": ("gauge", None),    # one sample, labelled with the pool and its role
    "quenmar_worker_info": ("gauge", [{"worker": m.MiningSession.WORKER}]),
    "quenmar_failovers_total": ("counter", [{}]),
    "quenmar_share_latency_seconds": ("histogram", None),
    "quenmar_last_accepted_share_timestamp_seconds": ("gauge", [{}]),
    "quenmar_context_builds_total": ("counter", [{}]),
    "quenmar_context_build_seconds": ("gauge", [{}]),
    "process_resident_memory_bytes": ("gauge", [{}]),
    "process_cpu_seconds_total": ("counter", [{}]),
    "process_open_fds": ("gauge", [{}]),
    "process_max_fds": ("gauge", [{}]),
    "process_start_time_seconds": ("gauge", [{}]),
}
# Counter name -> its figure in /status.
COUNTERS = {
    "quenmar_hashes_total": lambda s: s["hashes_total"],
    "quenmar_shares_sent_total": lambda s: s["shares"]["sent"],
    "quenmar_shares_accepted_total": lambda s: s["shares"]["accepted"],
    "quenmar_shares_rejected_total": lambda s: s["shares"]["rejected"],
    "quenmar_shares_unanswered_total": lambda s: s["shares"]["unanswered"],
    "quenmar_connections_total": lambda s: s["connections"],
}
QUIET_SEED = bytes(range(1, 33))   # its RandomX key is these bytes reversed


def media_type(value):
    return value.split(";")[0].strip().lower()


def process_age(pid):
    """Seconds since the process started, as the system counts them."""
    with open("/proc/%d/stat" % pid) as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - start_ticks / os.sysconf("SC_CLK_TCK")


def points_of_lines(points, rates):
    """How many of the /history points are, in order, the points of the status lines
    whose rates (as printed) are given; None when a point is neither the next status
    line's nor one between connections (a rate of 0)."""
    matched = 0
    for point in points:
        if matched < len(rates) and "%.1f" % point["hashrate"] == rates[matched]:
            matched += 1   # a status line's point
        elif point["hashrate"] != 0:
            return None
    return matched


def read_metrics(test, base):
    text = m.get_text(base + "/metrics")
    try:
        families = m.parse_exposition(text)
    except ValueError as error:
        test.fail("/metrics is not a valid exposition: %s\n%s" % (error, text))
    test.assertEqual(list(families), list(FAMILIES), text)
    values = {}
    for name, (kind, labels) in FAMILIES.items():
        family = families[name]
        test.assertEqual(family.type, kind, name)
        test.assertTrue(family.help.strip(), name)
        if labels is not None:
            test.assertEqual([sample_labels for sample_labels, _ in family.samples], labels, name)
        for sample_labels, value in family.samples:
            values[(name, sample_labels.get("window", sample_labels.get("thread")))] = value
    return families, {name if label is None else "%s/%s" % (name, label): value
                      for (name, label), value in values.items()}


class SessionFigures(unittest.TestCase):

    def check_metrics_against_status(self, s):
        """/metrics read between two /status reads: counters between the two, the rest equal."""
        before = s.status()
        families, metrics = read_metrics(self, s.base)
        after = s.status()
        for name, figure in COUNTERS.items():
            self.assertLessEqual(figure(before), metrics[name], name)
            self.assertLessEqual(metrics[name], figure(after), name)
        self.assertEqual(metrics["quenmar_connected"], float(before["connected"]))
        self.assertEqual(metrics["quenmar_connected"], float(after["connected"]))
        height = before["job"]["height"] if before["job"] else -1
        self.assertEqual(metrics["quenmar_job_height"], height)
        self.assertLessEqual(before["uptime_s"], metrics["quenmar_uptime_seconds"])
        self.assertLessEqual(metrics["quenmar_uptime_seconds"], after["uptime_s"])
        # The rates move between two reads; a loose band still tells one window, or one
        # figure, from another.
        for window in ("10s", "60s", "15m"):
            low = min(before["hashrate"][window], after["hashrate"][window])
            high = max(before["hashrate"][window], after["hashrate"][window])
            value = metrics["quenmar_hashrate/" + window]
            self.assertTrue(low * 0.7 - 1 <= value <= high * 1.3 + 1, (window, value, before, after))
        # One thread: its rate is the 10 s window's.
        for figures in (before, after):
            self.assertEqual(len(figures["hashrate_per_thread"]), 1, figures)
            self.assertTrue(abs(figures["hashrate_per_thread"][0] - figures["hashrate"]["10s"]) <= 0.01, figures)
        low = min(before["hashrate_per_thread"][0], after["hashrate_per_thread"][0])
        high = max(before["hashrate_per_thread"][0], after["hashrate_per_thread"][0])
        value = metrics["quenmar_thread_hashrate/0"]
        self.assertTrue(low * 0.7 - 1 <= value <= high * 1.3 + 1, (value, before, after))
        (labels, value), = families["quenmar_build_info"].samples
        self.assertEqual((labels, value), ({"version": before["version"]}, 1.0))
        return before, metrics, after

    def check_history(self, s, conn, since_wall):
        """One point per status line so far, each with that line's rate, and between
        connections points at a rate of 0; totals never go back. conn: the live
        connection."""
        said = m.pool_said(s.miner, conn)
        lines_before = s.miner.out.find(STATUS_RE, until=said)
        history = m.get_json(s.base + "/history")
        now_wall = time.time()
        self.assertEqual(set(history), {"period_s", "points"}, history)
        self.assertEqual(history["period_s"], 10)
        points = history["points"]
        previous = None
        for point in points:
            self.assertEqual(set(point), {"t", "hashrate", "sent", "accepted"}, point)
            self.assertTrue(m.is_int(point["t"]) and m.is_int(point["sent"]) and m.is_int(point["accepted"]), point)
            self.assertTrue(m.is_number(point["hashrate"]), point)
            self.assertTrue(since_wall - 1 <= point["t"] <= now_wall + 1, (point, since_wall, now_wall))
            if previous is not None:
                for key in ("t", "sent", "accepted"):
                    self.assertGreaterEqual(point[key], previous[key], (previous, point))
            previous = point

        # A point is recorded just before its status line is printed: the lines of the
        # last points may still be on their way.
        def matched(lines):
            rates = [STATUS_RE.fullmatch(line.text).group(2) for line in lines if STATUS_RE.fullmatch(line.text)]
            count = points_of_lines(points, rates)
            return None if count is None else (count, len(rates))
        count, lines_after = s.miner.out.wait_until(
            matched, "a status line for each point of /history, or a rate of 0 (points %s)" % json.dumps(points),
            h.T_QUICK)
        self.assertTrue(len(lines_before) - 1 <= count <= lines_after,
                        "%d points of status lines, %d..%d status lines" % (count, len(lines_before), lines_after))
        return points

    def test_figures_follow_the_session_across_a_reconnect(self):
        since_wall = time.time()
        s = m.MiningSession(self, threads=1)
        banner_line = s.banner_end
        self.assertTrue(s.miner.out.raw(until=banner_line).startswith(s.banner), s.miner.out.raw(until=banner_line))
        self.assertIn(BANNER_HTTP.format(s.http), s.banner)

        # Every endpoint answers through curl with its media type and a body of that type.
        for path, content_type in CONTENT_TYPES.items():
            with self.subTest(path=path):
                answer = m.curl(s.base + path)
                self.assertEqual(answer.status, 200)
                self.assertEqual(answer.headers.get("content-type"), content_type)
                self.assertEqual(int(answer.headers.get("content-length")), len(answer.body))
                if path == "/metrics":
                    try:
                        m.parse_exposition(answer.body.decode("utf-8"))
                    except ValueError as error:
                        self.fail("/metrics through curl: %s" % error)

        # While the shares flow: the miner's counts lie between the pool's before and after.
        s.wait_shares(3)
        s.miner.out.wait_line(STATUS_RE, timeout=h.T_SHARES)
        job = s.last_job()
        with s.conn._cond:
            checked, accepted_earlier = len(s.conn.shares), s.conn.accepted
        # The pool acknowledges a share before it checks the next: once one more is
        # checked, those acknowledgements are on their way, and once the miner has
        # printed a pool message sent after them, it has counted them.
        s.wait_shares(checked + 1)
        m.pool_said(s.miner, s.conn)
        received_before = s.received()
        started_before = time.monotonic()
        status = s.status()
        age_after = process_age(s.miner.pid)
        _, accepted_after = s.checked()
        s.wait_received(status["shares"]["sent"])   # every share it counts as sent arrives
        received_after = s.received()
        log_counts = dict(received=(received_before, received_after), accepted=(accepted_earlier, accepted_after))
        m.log("first /status: %s; pool: %s" % (status, log_counts))
        self.assertTrue(received_before <= status["shares"]["sent"] <= received_after, (status, log_counts))
        self.assertTrue(accepted_earlier <= status["shares"]["accepted"] <= accepted_after, (status, log_counts))
        self.assertGreaterEqual(status["shares"]["sent"], 3)
        self.assertGreater(status["hashes_total"], 0)
        self.assertEqual(status["shares"]["rejected"], 0)
        self.assertEqual((status["mode"], status["threads"], status["pool"]), ("light", 1, s.address))
        self.assertEqual((status["connected"], status["connections"]), (True, 1))
        self.assertEqual(status["job"], m.job_summary(job))
        self.assertIsNone(status["last_error"])
        self.assertIsNotNone(status["memory"]["cache"])
        self.assertIsNone(status["memory"]["dataset"])   # light mode has none
        self.assertEqual(status["memory"]["datasets"], 0)
        # Seconds since the start: no more than the process has lived, no less than
        # since its banner came.
        self.assertTrue(int(started_before - banner_line.time) - 1 <= status["uptime_s"] <= age_after + 1,
                        (status["uptime_s"], started_before - banner_line.time, age_after))
        self.check_metrics_against_status(s)
        self.check_history(s, s.conn, since_wall)

        # Two shares the pool leaves unanswered, then a job that no hash meets, on a new
        # seed: the counts stop and equal the pool's, sent above accepted; the seed shown
        # is the new RandomX key. Then one share rejected by the pool.
        s.stop_answering(2)
        _, status = s.go_quiet(seed=QUIET_SEED, height=4242)
        self.assertEqual(status["job"]["seed"], QUIET_SEED[::-1].hex())   # sent as seed_hash, shown as the key
        self.assertEqual(status["shares"]["rejected"], 0)
        self.assertGreaterEqual(status["shares"]["sent"], status["shares"]["accepted"] + 2, status)
        s.conn.send_ack(False, "prova")
        status = s.wait_status(lambda st: st["shares"]["rejected"] == 1, "the rejected share")
        before, metrics, after = self.check_metrics_against_status(s)
        self.assertEqual(before["shares"], after["shares"])
        self.assertEqual((metrics["quenmar_shares_sent_total"], metrics["quenmar_shares_accepted_total"],
                          metrics["quenmar_shares_rejected_total"]),
                         (after["shares"]["sent"], after["shares"]["accepted"], 1))
        settled = after

        # The pool goes away: the miner is between connections and says why; the totals
        # stay, the hashes of the ended connection included.
        s.pool.stop()
        refused = line_re(RETRY, re.escape(UNREACHABLE.format(s.address, CONNECTION_REFUSED)), r"[0-9]+")
        refused_line = s.miner.err.wait_line(refused, timeout=h.CONNECT_DEADLINE)
        down = s.status()
        self.assertEqual((down["connected"], down["job"], down["connections"]), (False, None, 1), down)
        counts = ("sent", "accepted", "rejected")
        self.assertEqual([down["shares"][k] for k in counts], [settled["shares"][k] for k in counts])
        # The ended connection's shares that got no answer are counted now.
        self.assertEqual(down["shares"]["unanswered"],
                         settled["shares"]["sent"] - settled["shares"]["accepted"] - settled["shares"]["rejected"])
        self.assertGreaterEqual(down["hashes_total"], settled["hashes_total"])
        self.assertIsNotNone(down["last_error"])
        # The error line seen before the request, or one after it: a failure is in /status
        # just before its line is printed. (Each retry waits longer than the one before,
        # so no earlier error's text comes again within the wait.)
        self.assertTrue(down["last_error"]["text"].startswith(ERROR_TAG + " "), down)
        s.miner.err.wait_line(down["last_error"]["text"], timeout=h.T_QUICK, start=refused_line.index)
        self.assertLessEqual(down["last_error"]["age_s"], 30 + 1)   # waits between attempts are at most 30 s
        _, metrics = read_metrics(self, s.base)
        self.assertEqual((metrics["quenmar_connected"], metrics["quenmar_job_height"]), (0, -1))

        # A pool again on the same port: a second connection, and the totals go on from
        # where they were.
        pool2 = s.start_pool(port=s.pool.port, start_height=2000)
        conn2 = pool2.accept(timeout=h.CONNECT_DEADLINE)
        s.wait_shares(2, conn2)
        job2 = s.last_job(conn2)
        up = s.wait_status(lambda st: st["connections"] == 2 and st["job"] == m.job_summary(job2),
                           "the second connection's job")
        self.assertTrue(up["connected"], up)
        self.assertGreaterEqual(up["hashes_total"], down["hashes_total"])
        for key in ("sent", "accepted", "rejected"):
            self.assertGreaterEqual(up["shares"][key], settled["shares"][key], (settled, up))
        _, final = s.go_quiet(conn2, job_id="quiet2", height=2500)   # equal to both pools' counts together
        self.assertEqual((final["connections"], final["shares"]["rejected"]), (2, 1), final)
        self.assertGreater(final["shares"]["sent"], settled["shares"]["sent"])
        self.check_metrics_against_status(s)
        points = self.check_history(s, conn2, since_wall)
        self.assertLessEqual(points[-1]["sent"], final["shares"]["sent"])
        s.miner.stop()   # then standard error is read whole
        self.assertEqual(s.miner.unexpected_stderr(), [])


def start_idle_miner(test, http, token=None, wait=True):
    """A miner with --http whose pool never answers (nothing listens on its port): the
    endpoint serves all the same. Returns the miner once its banner is out (with
    wait=False at once: then wait for the banner's last line, "", before a request)."""
    pool_port = m.free_port()
    env = m.monitoring_env() if token is None else m.monitoring_env(QUENMAR_HTTP_TOKEN=token)
    miner = h.start_miner(test, h.pool_args("127.0.0.1:%d" % pool_port, 1, "idle", "--http", http), env=env)
    if wait:
        miner.out.wait_line("", timeout=h.T_START)
    return miner


# What a 405 lists in Allow, by path; any other path: "GET, HEAD".
ALLOW = {"/pause": "POST", "/resume": "POST"}


class Access(unittest.TestCase):
    """Status codes as a table: (method, path, Authorization header or None, status).
    A HEAD request goes where GET goes: curl -I reads its head alone."""

    OPEN = [
        ("GET", "/status", None, 200),
        ("GET", "/metrics", None, 200),
        ("GET", "/history", None, 200),
        ("GET", "/", None, 200),
        ("GET", "/nope", None, 404),
        ("GET", "/status/extra", None, 404),
        ("GET", "/index.html", None, 404),
        ("POST", "/status", None, 405),
        ("PUT", "/metrics", None, 405),
        ("DELETE", "/", None, 405),
        ("HEAD", "/status", None, 200),   # as GET, without the body
        ("HEAD", "/metrics", None, 200),
        ("HEAD", "/history", None, 200),
        ("HEAD", "/", None, 200),
        ("HEAD", "/nope", None, 404),
        ("HEAD", "/pause", None, 405),    # POST only
    ]

    def guarded(self, token):
        good = "Bearer " + token
        return [
            ("GET", "/status", None, 401),
            ("GET", "/metrics", None, 401),
            ("GET", "/", None, 401),
            ("GET", "/nope", None, 401),
            ("POST", "/status", None, 401),
            ("HEAD", "/status", None, 401),
            ("GET", "/status", "Bearer wrong-" + token[6:], 401),
            ("GET", "/status", good + "x", 401),
            ("GET", "/status", good[:-1], 401),
            ("GET", "/status", token, 401),
            ("GET", "/status", "Basic " + token, 401),
            ("GET", "/status", good, 200),
            ("GET", "/status", "bearer " + token, 200),   # the scheme's letter case does not matter
            ("GET", "/status", "BEARER " + token, 200),
            ("GET", "/metrics", good, 200),
            ("GET", "/history", good, 200),
            ("GET", "/", good, 200),
            ("HEAD", "/metrics", good, 200),
            ("GET", "/nope", good, 404),
            ("POST", "/status", good, 405),
        ]

    def check_table(self, base, table, token=None):
        for method, path, authorization, expected in table:
            with self.subTest(method=method, path=path, authorization=authorization):
                headers = [] if authorization is None else ["Authorization: " + authorization]
                answer = m.curl(base + path, method, headers)
                self.assertEqual(answer.status, expected, answer)
                if expected == 405:
                    self.assertEqual(answer.headers.get("allow"), ALLOW.get(path, "GET, HEAD"), answer.headers)
                if expected == 401:
                    self.assertEqual(answer.headers.get("www-authenticate"), "Bearer", answer.headers)
                if expected == 200:
                    self.assertEqual(answer.headers.get("content-type"), CONTENT_TYPES[path], answer.headers)
                if token is not None:
                    self.assertNotIn(token.encode(), answer.body)

    def test_paths_and_methods_on_loopback(self):
        port = m.free_port()
        start_idle_miner(self, "127.0.0.1:%d" % port)
        self.check_table("http://127.0.0.1:%d" % port, self.OPEN)

    def test_head_gets_the_head_of_get_and_no_body(self):
        """Read on a socket of its own, not through curl, which would not read a body after
        a HEAD: the same status and headers as GET, and not one byte after them."""
        port = m.free_port()
        start_idle_miner(self, "127.0.0.1:%d" % port)
        here = [("Host", "127.0.0.1:%d" % port)]
        for path in CONTENT_TYPES:
            with self.subTest(path=path):
                get_status, get_headers, get_body = m.exchange(port, m.request_bytes(path, here))
                status, headers, body = m.exchange(port, m.request_bytes(path, here, method="HEAD"))
                self.assertEqual((status, get_status), (200, 200))
                self.assertEqual(body, b"")
                self.assertEqual(set(headers), set(get_headers))
                self.assertEqual(headers["content-type"], CONTENT_TYPES[path])
                self.assertEqual(headers["connection"], get_headers["connection"])
                # The length of the body a GET would get; the page's never changes.
                self.assertGreater(int(headers["content-length"]), 0)
                if path == "/":
                    self.assertEqual(int(headers["content-length"]), len(get_body))

    def test_token_guards_every_request_and_is_never_printed(self):
        token = "token-" + os.urandom(12).hex()
        port = m.free_port()
        http = "0.0.0.0:%d" % port
        miner = start_idle_miner(self, http, token)
        self.assertIn(BANNER_HTTP.format(http) + "\n\n", miner.out.raw(until=miner.out.wait_line("")))
        self.check_table("http://127.0.0.1:%d" % port, self.guarded(token), token)
        status = m.get_json("http://127.0.0.1:%d/status" % port, token)
        m.check_status_shape(self, status)
        miner.err.wait_line(h.starting_with(ERROR_TAG + " "), timeout=h.T_START)   # a failed connect or two
        miner.stop()
        for name, stream in (("stdout", miner.out), ("stderr", miner.err)):
            self.assertNotIn(token, stream.raw(), name)
        self.assertNotIn(token, str(status))


class IdleConnections(unittest.TestCase):

    def test_connections_that_say_nothing_do_not_hold_up_a_request(self):
        """A browser opens connections ahead of time and leaves them idle; so can anyone.
        Three of them must not make Prometheus wait for an answer."""
        port = m.free_port()
        miner = start_idle_miner(self, "127.0.0.1:%d" % port)
        m.get_text("http://127.0.0.1:%d/metrics" % port)   # the endpoint is up
        idle = []
        for _ in range(3):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            self.addCleanup(sock.close)
            idle.append(sock)
        miner.wait_proc(lambda: m.endpoint_holds(miner, port, idle), lambda held: held == 3,
                        "the three idle connections accepted by the endpoint")
        took = []
        for _ in range(3):
            started = time.monotonic()
            m.get_text("http://127.0.0.1:%d/metrics" % port)
            took.append(time.monotonic() - started)
        h.log("requests beside three idle connections took %s s" % ", ".join("%.2f" % t for t in took))
        self.assertLess(max(took), 2.0, "idle connections held the endpoint's threads")


class Refusals(unittest.TestCase):

    def test_an_address_off_the_loopback_needs_the_token(self):
        port = m.free_port()
        for http, token in (("0.0.0.0:%d" % port, None), ("[::]:%d" % port, None),
                            ("192.0.2.7:%d" % port, None), ("0.0.0.0:%d" % port, "")):
            with self.subTest(http=http, token=token):
                env = m.monitoring_env() if token is None else m.monitoring_env(QUENMAR_HTTP_TOKEN=token)
                miner = h.run_miner(self, ["--pool", "127.0.0.1:1", "--light", "--http", http],
                                    timeout=h.T_QUICK, env=env)
                self.assertEqual(miner.returncode, 2)
                self.assertEqual(miner.out.raw(), "")
                self.assertEqual(miner.err.raw(), HTTP_NOT_LOOPBACK.format(http) + "\n\n" + USAGE + "\n")

    def test_a_port_in_use_ends_the_miner(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            http = "127.0.0.1:%d" % taken.getsockname()[1]
            miner = h.run_miner(self, ["--pool", "127.0.0.1:1", "--light", "--http", http],
                                timeout=h.T_QUICK, env=m.monitoring_env())
        self.assertEqual(miner.returncode, 1)
        self.assertEqual(miner.err.raw(), HTTP_BIND_FAILED.format(http, ADDRESS_IN_USE) + "\n")


if __name__ == "__main__":
    unittest.main()
