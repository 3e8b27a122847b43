"""Helpers of the monitoring tests: the miner's --http endpoint seen from outside.

- free_port(), monitoring_env(): a port to listen on and an environment with no
  service-manager or token variables inherited from the caller.
- curl(): one request through the curl program (status, headers, body), the way
  an operator's scripts and probes reach the endpoint; get_json() and get_text()
  read a body with urllib; exchange() sends request bytes as they are on a socket
  of its own and reads the whole answer, for what curl would not send or hides;
  endpoint_holds() counts the client connections the endpoint has accepted.
- parse_exposition(): a strict reader of the Prometheus text format 0.0.4.
- check_status_shape(): the exact keys and types of GET /status.
- MiningSession: the test pool (serve mode, one job per connection) and a miner
  with --http on it, with the pool's own counts of what it received and
  acknowledged, and a "quiet" job whose target no hash meets, after which the
  share counts stop moving and can be compared exactly.
- pool_said(): a point on the miner's standard output, like the harness's
  fence() but on standard output alone, and leaving no failure behind in
  /status (a fence's refused job would be its last_error).
- output_dir(): where a test keeps files for a person to look at
  (QUENMAR_TEST_OUTPUT, else a temporary folder).
- PrometheusServer: a real Prometheus (Debian's /usr/bin/prometheus) on a
  loopback port of its own, with its configuration and fresh storage in a
  temporary folder, stopped by its PID; its HTTP API, and waits on it.
- MONITORING_DIR: the shipped rules, dashboard and example configurations.
"""

import collections
import json
import math
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_harness import testpool  # noqa: E402
from miner_texts import POOL_SAYS, pool_banner  # noqa: E402

QUIET_TARGET = bytes(32)   # no hash meets it: no share is found while it is the job
MONITORING_DIR = os.path.join(h.ROOT, "packaging", "monitoring")


log = h.log
free_port = h.free_port
monitoring_env = h.miner_env   # without the service manager's and the token's variables: each test sets its own


def output_dir():
    """The folder for files kept after the test (created if missing)."""
    path = os.environ.get("QUENMAR_TEST_OUTPUT") or os.path.join(tempfile.gettempdir(), "quenmar-monitoring-output")
    os.makedirs(path, exist_ok=True)
    return path


# ---------------------------------------------------------------- requests

CurlResult = collections.namedtuple("CurlResult", "status headers body")   # headers: lower-case name -> value


def curl(url, method="GET", headers=(), timeout=20):
    """One request with the curl program. HEAD goes as curl -I (a HEAD answer has no body)."""
    with tempfile.TemporaryDirectory() as tmp:
        head_file, body_file = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        args = ["curl", "-sS", "--max-time", str(timeout), "-D", head_file, "-o", body_file,
                "-w", "%{http_code}"]
        args += ["-I"] if method == "HEAD" else ["-X", method]
        for header in headers:
            args += ["-H", header]
        done = subprocess.run(args + [url], capture_output=True, text=True, timeout=timeout + 10)
        if done.returncode != 0:
            raise AssertionError("curl %s %s: exit %d: %s" % (method, url, done.returncode, done.stderr))
        with open(head_file, "rb") as f:
            head = f.read().decode("latin-1")
        body = b""
        if os.path.exists(body_file):
            with open(body_file, "rb") as f:
                body = f.read()
    lines = head.split("\r\n")
    headers_seen = {}
    for line in lines[1:]:
        if not line:
            break
        name, _, value = line.partition(":")
        headers_seen[name.strip().lower()] = value.strip()
    return CurlResult(int(done.stdout), headers_seen, body)


def exchange(port, request, host="127.0.0.1"):
    """Sends raw request bytes and reads until the endpoint closes the connection;
    returns (status, headers by lower-case name, every byte after the head)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(10)
        sock.connect((host, port))
        sock.sendall(request)
        answer = b""
        while True:
            data = sock.recv(65536)
            if not data:
                break
            answer += data
    if not answer:
        raise AssertionError("the endpoint closed the connection without an answer")
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def _socket_inodes(port):
    """{client's port: socket inode} of the accepted TCP sockets whose local port is
    port (a socket still waiting in the listen queue has no inode yet)."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().split("\n")[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port and int(fields[9]):
                inodes[int(fields[2].rsplit(":", 1)[1], 16)] = int(fields[9])
    return inodes


def endpoint_holds(miner, port, socks):
    """How many of the client sockets socks, connected to the miner's port, the miner
    has accepted and still holds open: a fact of /proc, for miner.wait_proc()."""
    inodes = _socket_inodes(port)
    held = set(miner.fds().values())
    return sum(1 for sock in socks if "socket:[%d]" % inodes.get(sock.getsockname()[1], 0) in held)


def request_bytes(target, headers, version="HTTP/1.1", method="GET"):
    """A request head; target as text, or as bytes sent as they are."""
    if isinstance(target, str):
        target = target.encode("latin-1")
    head = "".join("%s: %s\r\n" % pair for pair in headers) + "\r\n"
    return method.encode("ascii") + b" " + target + b" " + version.encode("ascii") + b"\r\n" \
        + head.encode("latin-1")


def _get(url, token=None, timeout=20):
    request = urllib.request.Request(url)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return response.read()


def get_text(url, token=None):
    return _get(url, token).decode("utf-8")


def get_json(url, token=None):
    return json.loads(_get(url, token))


# ---------------------------------------------------------------- the exposition format

_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
_VALUE = r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|[+-]?Inf|NaN"
_SAMPLE_RE = re.compile(r"(%s)(\{[^\n]*\})? (%s)(?: (-?[0-9]+))?" % (_NAME, _VALUE))
_LABEL_RE = re.compile(r'(%s)="((?:[^"\\\n]|\\[\\"n])*)"' % _LABEL)
_HELP_RE = re.compile(r"# HELP (%s) (.*)" % _NAME)
_TYPE_RE = re.compile(r"# TYPE (%s) (counter|gauge|histogram|summary|untyped)" % _NAME)

# samples: [(labels dict, float)]; a histogram's samples carry their own name as the label
# "__name__" (name_bucket with "le", name_sum, name_count), the way Prometheus stores them.
Family = collections.namedtuple("Family", "name type help samples")
HISTOGRAM_SUFFIXES = ("_bucket", "_sum", "_count")


def _labels(text, where):
    if text is None:
        return {}
    inner, labels = text[1:-1], {}
    pos = 0
    while pos < len(inner):
        match = _LABEL_RE.match(inner, pos)
        if not match:
            raise ValueError("%s: bad label set %r" % (where, text))
        name = match.group(1)
        if name in labels:
            raise ValueError("%s: label %s twice" % (where, name))
        labels[name] = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), match.group(2))
        pos = match.end()
        if pos < len(inner):
            if inner[pos] != ",":
                raise ValueError("%s: bad label set %r" % (where, text))
            pos += 1
    return labels


def parse_exposition(text):
    """The metric families of a Prometheus 0.0.4 text exposition, in order: {name: Family}.
    Strict: the text ends with a line feed; every family has one HELP and one TYPE line,
    both before its samples, whose lines follow each other; a counter's name ends in
    _total; a sample belongs to the family declared last (a histogram's are named
    <family>_bucket, with an "le" label, <family>_sum and <family>_count), has a valid
    label set, appears once, and its value is a float in the format's syntax; a
    histogram's buckets rise with "le", end with le="+Inf", which equals its _count.
    ValueError otherwise."""
    if not text.endswith("\n"):
        raise ValueError("the exposition does not end with a line feed")
    families = collections.OrderedDict()
    current, seen_samples = None, set()
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = "line %d %r" % (number, line)
        if line == "":
            continue
        if line.startswith("#"):
            help_match, type_match = _HELP_RE.fullmatch(line), _TYPE_RE.fullmatch(line)
            if help_match:
                name, kind, value = help_match.group(1), "help", help_match.group(2)
            elif type_match:
                name, kind, value = type_match.group(1), "type", type_match.group(2)
            elif line.startswith("# HELP") or line.startswith("# TYPE"):
                raise ValueError("%s: malformed HELP or TYPE line" % where)
            else:
                continue   # a comment
            family = families.get(name)
            if family is None:
                if current is not None and (current.help is None or current.type is None):
                    raise ValueError("%s: %s lacks its HELP or TYPE line" % (where, current.name))
                family = families[name] = Family(name, None, None, [])
            elif family.samples or family is not current:
                raise ValueError("%s: HELP/TYPE of %s after its samples or apart from them" % (where, name))
            if getattr(family, kind) is not None:
                raise ValueError("%s: second %s line for %s" % (where, kind.upper(), name))
            family = families[name] = family._replace(**{kind: value})
            current = family
            continue
        match = _SAMPLE_RE.fullmatch(line)
        if not match:
            raise ValueError("%s: not a sample line" % where)
        name, label_text, value_text = match.group(1), match.group(2), match.group(3)
        suffix = None
        if current is not None and current.type == "histogram" and name != current.name:
            suffix = next((x for x in HISTOGRAM_SUFFIXES if name == current.name + x), None)
            if suffix is None:
                raise ValueError("%s: %s is not a sample name of histogram %s" % (where, name, current.name))
            name = current.name
        if current is None or name != current.name:
            raise ValueError("%s: sample of %s outside its family (current: %s)"
                             % (where, name, current.name if current else None))
        if current.help is None or current.type is None:
            raise ValueError("%s: sample of %s before its HELP and TYPE" % (where, name))
        labels = _labels(label_text, where)
        if current.type == "histogram":
            if suffix is None:
                raise ValueError("%s: histogram %s has a sample without a suffix" % (where, name))
            if (suffix == "_bucket") != ("le" in labels):
                raise ValueError("%s: the le label belongs to the _bucket samples alone" % where)
            labels["__name__"] = name + suffix
        key = (name, tuple(sorted(labels.items())))
        if key in seen_samples:
            raise ValueError("%s: sample given twice" % where)
        seen_samples.add(key)
        value = float(value_text.replace("Inf", "inf").replace("NaN", "nan"))
        current.samples.append((labels, value))
    for family in families.values():
        if family.help is None or family.type is None:
            raise ValueError("%s lacks its HELP or TYPE line" % family.name)
        if family.type == "counter" and not family.name.endswith("_total"):
            raise ValueError("counter %s is not named *_total" % family.name)
        if not family.samples:
            raise ValueError("%s has no sample" % family.name)
        if family.type == "histogram":
            _check_histogram(family)
    return families


def _check_histogram(family):
    buckets = [(float(labels["le"].replace("Inf", "inf")), value) for labels, value in family.samples
               if labels["__name__"].endswith("_bucket")]
    counts = [value for labels, value in family.samples if labels["__name__"].endswith("_count")]
    sums = [value for labels, value in family.samples if labels["__name__"].endswith("_sum")]
    if len(counts) != 1 or len(sums) != 1 or not buckets:
        raise ValueError("histogram %s needs buckets, one _sum and one _count" % family.name)
    bounds = [bound for bound, _ in buckets]
    if bounds != sorted(bounds) or len(set(bounds)) != len(bounds) or bounds[-1] != math.inf:
        raise ValueError("histogram %s: buckets not in rising order up to +Inf: %s" % (family.name, bounds))
    values = [value for _, value in buckets]
    if values != sorted(values) or values[-1] != counts[0]:
        raise ValueError("histogram %s: buckets not cumulative, or +Inf differs from _count" % family.name)


def histogram(family):
    """A parsed histogram as ({upper bound as written: cumulative count}, sum, count)."""
    buckets, total, count = {}, None, None
    for labels, value in family.samples:
        if labels["__name__"].endswith("_bucket"):
            buckets[labels["le"]] = value
        elif labels["__name__"].endswith("_sum"):
            total = value
        else:
            count = value
    return buckets, total, count


# ---------------------------------------------------------------- GET /status

STATUS_KEYS = {"version", "uptime_s", "mode", "threads", "pool", "tls", "connected", "paused", "connections", "job",
               "worker", "connection", "failovers", "share_latency", "context_builds", "process",
               "hashrate", "hashrate_per_thread", "hashes_total", "shares", "memory", "last_error"}
MEMORY_KINDS = ("hugetlb", "thp", "ordinary", None)
HEX64_RE = re.compile(r"[0-9a-f]{64}")


def is_int(value):
    return type(value) is int


def is_number(value):
    return type(value) in (int, float) and math.isfinite(value)


def check_status_shape(test, status):
    """Exact keys and types of a /status object."""
    test.assertIsInstance(status, dict)
    test.assertEqual(set(status), STATUS_KEYS, status)
    test.assertIsInstance(status["version"], str)
    test.assertTrue(status["version"], status)
    test.assertTrue(is_int(status["uptime_s"]) and status["uptime_s"] >= 0, status)
    test.assertIn(status["mode"], ("light", "full"), status)
    test.assertTrue(is_int(status["threads"]) and status["threads"] >= 1, status)
    test.assertIsInstance(status["pool"], str)
    test.assertIs(status["tls"], False, status)   # these tests mine over plain TCP
    test.assertIs(type(status["connected"]), bool, status)
    test.assertIs(type(status["paused"]), bool, status)
    test.assertTrue(is_int(status["connections"]) and status["connections"] >= 0, status)
    job = status["job"]
    if job is not None:
        test.assertEqual(set(job), {"job_id", "height", "seed"}, status)
        test.assertIsInstance(job["job_id"], str)
        test.assertTrue(is_int(job["height"]), status)
        test.assertIsNotNone(HEX64_RE.fullmatch(job["seed"]), status)
    test.assertEqual(set(status["hashrate"]), {"10s", "60s", "15m"}, status)
    for value in status["hashrate"].values():
        test.assertTrue(is_number(value) and value >= 0, status)
    test.assertIsInstance(status["hashrate_per_thread"], list)
    test.assertEqual(len(status["hashrate_per_thread"]), status["threads"], status)
    for value in status["hashrate_per_thread"]:
        test.assertTrue(is_number(value) and value >= 0, status)
    test.assertTrue(is_int(status["hashes_total"]) and status["hashes_total"] >= 0, status)
    test.assertEqual(set(status["shares"]), {"sent", "accepted", "rejected", "unanswered", "last_accepted_t"}, status)
    for key, value in status["shares"].items():
        if key != "last_accepted_t" or value is not None:
            test.assertTrue(is_int(value) and value >= 0, status)
    test.assertIsInstance(status["worker"], str)
    connection = status["connection"]
    if connection is not None:
        test.assertEqual(set(connection), {"pool", "role"}, status)
        test.assertIsInstance(connection["pool"], str)
        test.assertIn(connection["role"], ("primary", "backup"), status)
    test.assertTrue(is_int(status["failovers"]) and status["failovers"] >= 0, status)
    latency = status["share_latency"]
    test.assertEqual(set(latency), {"answered", "mean_s", "last_s"}, status)
    test.assertTrue(is_int(latency["answered"]) and latency["answered"] >= 0, status)
    for key in ("mean_s", "last_s"):
        test.assertTrue(latency[key] is None or (is_number(latency[key]) and latency[key] >= 0), status)
    test.assertEqual(latency["mean_s"] is None, latency["answered"] == 0, status)
    builds = status["context_builds"]
    test.assertEqual(set(builds), {"count", "last_s"}, status)
    test.assertTrue(is_int(builds["count"]) and builds["count"] >= 0, status)
    test.assertEqual(builds["last_s"] is None, builds["count"] == 0, status)
    test.assertEqual(set(status["process"]), {"resident_bytes", "cpu_s", "open_fds", "max_fds", "start_t"}, status)
    for key, value in status["process"].items():
        test.assertTrue(is_number(value) and value > 0, (key, status))   # Linux gives every one
    test.assertEqual(set(status["memory"]), {"cache", "dataset", "datasets"}, status)
    for name in ("cache", "dataset"):
        test.assertIn(status["memory"][name], MEMORY_KINDS, status)
    datasets = status["memory"]["datasets"]
    test.assertTrue(is_int(datasets), status)
    test.assertEqual(datasets == 0, status["memory"]["dataset"] is None, status)
    error = status["last_error"]
    if error is not None:
        test.assertEqual(set(error), {"text", "age_s"}, status)
        test.assertIsInstance(error["text"], str)
        test.assertTrue(is_int(error["age_s"]) and error["age_s"] >= 0, status)


def job_summary(job):
    """A test pool job as /status shows it: the seed as the RandomX key, in hex."""
    return {"job_id": job.job_id, "height": job.height, "seed": job.key.hex()}


# ---------------------------------------------------------------- a mining session

class MiningSession:
    """The test pool (serve mode: login answered, one job per connection, every share
    checked and acknowledged) and a miner with --http 127.0.0.1:<port> on it; env is
    the miner's environment (default: monitoring_env()); options go to the Miner."""

    WORKER = "monitor"

    def __init__(self, test, threads=1, env=None, ready=True, **options):
        """With ready=False the miner is only started: wait_ready() then waits for its
        banner and its job (so that several sessions can start side by side)."""
        self.test, self.threads = test, threads
        h.warm_verifier(testpool.key_from_seed(testpool.DEFAULT_SEED))
        self.pools = []
        self.pool = self.start_pool()
        self.address = h.address_of(self.pool)
        self.http_port = free_port()
        self.http = "127.0.0.1:%d" % self.http_port
        self.base = "http://127.0.0.1:%d" % self.http_port
        self.miner = h.start_miner(test, h.pool_args(self.address, threads, self.WORKER, "--http", self.http),
                                   env=env if env is not None else monitoring_env(), **options)
        self.banner = pool_banner(self.address, self.WORKER, threads, http=self.http)
        self.banner_end = self.conn = None
        if ready:
            self.wait_ready()

    def wait_ready(self):
        """Waits for the banner (its last line, an empty one, is banner_end) and for the
        pool's job on the first connection (conn)."""
        self.banner_end = self.miner.out.wait_line("", timeout=h.T_START)
        self.conn = self.pool.accept(timeout=h.T_START)
        deadline = time.monotonic() + h.T_START
        while not self.conn.jobs:   # the pool sends its job once the login came
            if time.monotonic() > deadline or self.conn.eof:
                raise AssertionError("the pool sent no job\n" + self.miner.describe())
            time.sleep(0.05)

    def start_pool(self, port=0, start_height=1000):
        """A test pool (again on the same port when port is given)."""
        pool = h.start_pool(self.test, port=port, serve=True, job_interval=0, start_height=start_height)
        self.pools.append(pool)
        return pool

    def connections(self):
        return [conn for pool in self.pools for conn in pool.connections]

    # ----- what the pool saw
    def received(self):
        """Submit lines the pool has read, on every connection (counted as they arrive)."""
        return sum(len(h.submitted_job_ids(conn)) for conn in self.connections())

    def checked(self):
        """Shares the pool has checked, and the acceptances it has sent (or is sending)."""
        conns = self.connections()
        return sum(len(conn.shares) for conn in conns), sum(conn.accepted for conn in conns)

    def stop_answering(self, shares=2, conn=None):
        """From now on the pool reads shares without checking or acknowledging them;
        waits until that many went unanswered, so that sent and accepted differ."""
        conn = conn or self.conn
        conn._serve = False
        unanswered = len(h.submitted_job_ids(conn)) - len(conn.shares)
        deadline = time.monotonic() + h.SHARE_DEADLINE
        while len(h.submitted_job_ids(conn)) - len(conn.shares) < unanswered + shares:
            if time.monotonic() > deadline:
                raise AssertionError("no unanswered shares within %ss\n%s" % (h.SHARE_DEADLINE, self.miner.describe()))
            time.sleep(0.2)

    def last_job(self, conn=None):
        conn = conn or self.conn
        with conn._cond:
            return list(conn.jobs.values())[-1]

    # ----- the endpoint
    def status(self, token=None):
        status = get_json(self.base + "/status", token)
        check_status_shape(self.test, status)
        return status

    def wait_status(self, predicate, what, timeout=h.T_SHARES):
        """Polls /status until predicate(status) holds; returns that status."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.status()
            if predicate(status):
                return status
            if time.monotonic() > deadline:
                raise AssertionError("/status never showed %s within %ss; last: %s\n%s" % (
                    what, timeout, json.dumps(status), self.miner.describe()))
            time.sleep(0.3)

    def wait_received(self, count):
        """Waits until the pool has read count submit lines in all (the shares the
        miner says it sent have arrived)."""
        deadline = time.monotonic() + h.T_QUICK
        while self.received() < count:
            if time.monotonic() > deadline:
                raise AssertionError("the pool read %d of %d shares within %ss\n%s" % (
                    self.received(), count, h.T_QUICK, self.miner.describe()))
            time.sleep(0.05)

    def wait_shares(self, count, conn=None):
        """Waits until the pool has checked count shares of conn; all must be valid."""
        conn = conn or self.conn
        shares = conn.wait_shares(count, timeout=h.SHARE_DEADLINE)
        self.test.assertEqual([s for s in shares if not s.valid], [], "shares the pool rejected")
        return shares

    def go_quiet(self, conn=None, seed=None, height=4242, job_id="quiet"):
        """Sends a job that no hash meets and waits until the miner's share counts equal
        the pool's own (every share found before has arrived, and been checked and
        acknowledged while the connection serves).
        Returns (the job, /status at that point)."""
        conn = conn or self.conn
        job = conn.send_job(seed=seed, job_id=job_id, height=height, target=QUIET_TARGET)
        summary = job_summary(job)

        def settled(status):
            if status["job"] != summary:
                return False
            # A connection that no longer serves reads shares without checking them.
            all_checked = all(len(c.shares) == len(h.submitted_job_ids(c)) for c in self.connections() if c._serve)
            _, accepted = self.checked()
            return all_checked and self.received() == status["shares"]["sent"] \
                and status["shares"]["accepted"] == accepted

        status = self.wait_status(settled, "the quiet job with the pool's own share counts",
                                  timeout=h.T_BUILD + h.T_QUICK)
        return job, status


_said = iter(range(1, 1 << 30))


def pool_said(miner, conn, start=0, timeout=h.T_QUICK):
    """Sends the miner a pool message on conn and waits for the line it prints for it
    (standard output): the miner handles a connection's lines in order, so the lines
    it printed for those sent before have come by then, and whatever they changed
    (an acknowledged share, a rejected one) is already in /status. Returns that Line:
    read standard output up to it (until=)."""
    n = next(_said)
    conn.send_line(json.dumps({"type": "error", "message": "segno %d" % n}))
    return miner.out.wait_line(POOL_SAYS.format("segno %d" % n), timeout, start=start)


# ---------------------------------------------------------------- a Prometheus server

PROMETHEUS = "/usr/bin/prometheus"
T_PROMETHEUS = 120.0   # start, first scrapes, a query; a loaded machine is slow at all of them


class PrometheusServer:
    """Prometheus with the configuration config and the files given (name: text), all in
    a temporary folder (folder), listening on 127.0.0.1 (base is its URL). config is
    text, or a function of the folder that returns it."""

    def __init__(self, test, config, files=None):
        self.test = test
        self.seen = None   # the last thing a wait looked at, shown when it fails
        folder = tempfile.TemporaryDirectory(prefix="prometheus-")
        test.addCleanup(folder.cleanup)
        self.folder = folder.name
        if callable(config):
            config = config(self.folder)
        for name, text in dict(files or {}, **{"prometheus.yml": config}).items():
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
        port = free_port()
        self.log_path = os.path.join(self.folder, "prometheus.log")
        with open(self.log_path, "w") as log_file:
            self.proc = subprocess.Popen([PROMETHEUS, "--config.file=" + os.path.join(self.folder, "prometheus.yml"),
                                          "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
                                          "--web.listen-address=127.0.0.1:%d" % port],
                                         stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT,
                                         cwd=self.folder)
        test.addCleanup(self.stop)
        log("started prometheus pid %d on 127.0.0.1:%d" % (self.proc.pid, port))
        self.base = "http://127.0.0.1:%d" % port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(30)

    def tail(self):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def api(self, path, **params):
        """The data of a successful API answer (urllib's errors pass through)."""
        url = self.base + path + ("?" + urllib.parse.urlencode(params) if params else "")
        answer = get_json(url)
        self.test.assertEqual(answer.get("status"), "success", answer)
        return answer["data"]

    def query(self, expression):
        """An instant query's result: a list of {"metric", "value"}."""
        data = self.api("/api/v1/query", query=expression)
        self.test.assertEqual(data["resultType"], "vector", (expression, data))
        return data["result"]

    def wait_for(self, what, probe, timeout=T_PROMETHEUS):
        """Calls probe() until it returns something true (a refused connection counts
        as not yet); returns that."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            self.test.assertIsNone(self.proc.poll(), "prometheus ended:\n" + self.tail())
            try:
                last = probe()
                if last:
                    return last
            except OSError as error:   # not listening yet
                last = error
            time.sleep(0.5)
        self.test.fail("prometheus: no %s within %ss (last: %r; seen: %s)\n%s" % (
            what, timeout, last, json.dumps(self.seen), self.tail()))
