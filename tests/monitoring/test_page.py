"""The status page (GET /) rendered by headless Chromium against a mining session:
after its scripts ran, every figure it shows matches /status read just before and
just after (figures that move lie between the two), its chart has one point per
report, and it loads nothing from any other host. A screenshot is kept in the
test output folder (QUENMAR_TEST_OUTPUT) for a person to look at.
"""

import html.parser
import http.server
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402
from monitoring_support import h  # noqa: E402
from miner_texts import NOT_JSON, STATUS_RE  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
T_CHROMIUM = 180.0
THREADS = 2
REJECTIONS = 3
# A pool line that is not JSON and whose text would turn into markup if the page
# wrote it as HTML: the miner's report of it becomes the last error shown.
MARKUP_LINE = '"<b>mark</b>'
DURATION_RE = re.compile(r"(?:([0-9]+)g )?(?:([0-9]+)h )?(?:([0-9]+)m )?([0-9]+)s")
SVG_NAMESPACE = "http://www.w3.org/2000/svg"
PHONE = (390, 844)
# Run in the page once it has drawn: what a phone would scroll sideways, the
# time it shows and the size of the chart's labels.
PROBE = """<script>
setTimeout(() => {
  const wide = [...document.querySelectorAll("body *")].filter(e => e.getBoundingClientRect().right > innerWidth + 0.5)
                                                       .map(e => e.id || e.tagName);
  const probe = document.createElement("pre");
  probe.id = "probe";
  probe.textContent = JSON.stringify({scrollWidth: document.documentElement.scrollWidth, innerWidth,
                                      wide, updated: document.getElementById("updated").textContent,
                                      labelPx: [...document.querySelectorAll("#chart text")].map(
                                          t => t.getBoundingClientRect().height)});
  document.body.appendChild(probe);
}, 2500);
</script>"""
# Headless Chromium keeps its window at least 500 pixels wide: the page runs in a
# frame of a phone's size, and the frame's probe is copied out for --dump-dom.
PHONE_FRAME = """<!DOCTYPE html><html><body style="margin:0">
<iframe id="phone" src="/" width="%d" height="%d" style="border:0;display:block"></iframe>
<script>
setTimeout(() => {
  const probe = document.getElementById("phone").contentDocument.getElementById("probe");
  const out = document.createElement("pre");
  out.id = "probe";
  out.textContent = probe ? probe.textContent : "{}";
  document.body.appendChild(out);
}, 3500);
</script></body></html>""" % PHONE


class ProbeFront:
    """The miner's page with PROBE appended and /phone, the page in a phone-sized
    frame, on a port of its own; every other path passed on to the miner, so the
    page's requests stay on its own origin."""

    def __init__(self, test, base):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/phone":
                    code, body, kind = 200, PHONE_FRAME.encode(), "text/html; charset=utf-8"
                else:
                    try:
                        with urllib.request.urlopen(base + self.path, timeout=10) as answer:
                            code, body, kind = 200, answer.read(), answer.headers.get("content-type")
                    except urllib.error.HTTPError as error:
                        code, body, kind = error.code, b"", "text/plain"
                if self.path == "/":
                    body = body.replace(b"</body>", PROBE.encode() + b"</body>")
                self.send_response(code)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/phone" % self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(thread.join)
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)


def seconds(text):
    """The page's duration text ("1h 2m 3s") in seconds."""
    match = DURATION_RE.fullmatch(text)
    if not match:
        raise AssertionError("not a duration: %r" % text)
    d, hours, minutes, secs = (int(g or 0) for g in match.groups())
    return ((d * 24 + hours) * 60 + minutes) * 60 + secs


class ElementsById(html.parser.HTMLParser):
    """The text and attributes of every element with an id."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.text, self.attributes, self._open = {}, {}, []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.attributes[attrs["id"]] = attrs
            self.text.setdefault(attrs["id"], "")
        if tag not in self.VOID:
            self._open.append((tag, attrs.get("id")))

    def handle_startendtag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.attributes[attrs["id"]] = attrs
            self.text.setdefault(attrs["id"], "")

    def handle_endtag(self, tag):
        for i in range(len(self._open) - 1, -1, -1):
            if self._open[i][0] == tag:
                del self._open[i:]
                return

    def handle_data(self, data):
        for _, element_id in self._open:
            if element_id is not None:
                self.text[element_id] += data


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (Debian package chromium)")
class StatusPage(unittest.TestCase):

    def chromium(self, url, *extra):
        """Runs headless Chromium on url with a fresh profile; its standard output. It and
        every process it started (its own process group) are killed by ID if it hangs."""
        profile = tempfile.TemporaryDirectory(prefix="chromium-")
        self.addCleanup(profile.cleanup)
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile.name, "--virtual-time-budget=4000"] + list(extra) + [url]
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        m.log("started chromium pid %d: %s" % (proc.pid, " ".join(args[-3:])))

        def stop():
            try:
                os.killpg(proc.pid, signal.SIGKILL)   # its group: the ID is its own PID
            except ProcessLookupError:
                pass
            proc.wait(30)

        self.addCleanup(stop)
        try:
            out, err = proc.communicate(timeout=T_CHROMIUM)
        except subprocess.TimeoutExpired:
            stop()
            self.fail("chromium did not finish within %ss" % T_CHROMIUM)
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace")[-2000:])
        return out.decode("utf-8")

    def check_page_source(self, base):
        """The page itself names no other host: no src/href/action, no CSS url() or
        @import, and no absolute URL but the SVG namespace."""
        page = m.get_text(base + "/")
        self.assertEqual(re.findall(r"""\b(?:src|href|action|formaction|srcset|poster|data)\s*=""", page), [])
        self.assertNotIn("url(", page)
        self.assertNotIn("@import", page)
        self.assertEqual(set(re.findall(r"https?://[^\s\"'<>)]*", page)), {SVG_NAMESPACE})

    def check_requests(self, net_log_path, base):
        """From Chromium's network log: every request the page caused (those made for
        the page's site, whatever their URL) went to the miner, and the page fetched
        /status and /history. Chromium's own background requests belong to no site."""
        with open(net_log_path) as f:
            net_log = json.load(f)
        start_job = net_log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
        page_site = "http://127.0.0.1"
        requested = set()
        for event in net_log["events"]:
            params = event.get("params", {})
            if event["type"] != start_job or "url" not in params:
                continue
            if params.get("network_isolation_key", "").startswith(page_site + " ") \
                    or params.get("initiator", "").startswith(page_site):
                requested.add(params["url"])
        self.assertTrue(requested, "no request of the page in the network log")
        self.assertEqual({url for url in requested if not url.startswith(base + "/")}, set(), requested)
        self.assertLessEqual({base + "/", base + "/status", base + "/history"}, requested)

    def test_page_shows_the_status(self):
        s = m.MiningSession(self, threads=THREADS)
        # Some shares acknowledged, then a few left without an answer, then a job that no
        # hash meets, three rejections and a line that is not JSON: every count differs
        # (from each other, the thread count and the connection count) and stays put
        # while Chromium renders.
        s.wait_shares(REJECTIONS + 2)
        s.stop_answering(2)
        _, settled = s.go_quiet(height=4242)
        for _ in range(REJECTIONS):
            s.conn.send_ack(False, "prova")
        s.conn.send_line(MARKUP_LINE)
        error_line = s.miner.err.wait_line(h.starting_with(NOT_JSON.format("")), timeout=h.T_QUICK).text
        s.wait_status(lambda st: st["shares"]["rejected"] == REJECTIONS and st["last_error"] is not None
                      and st["last_error"]["text"] == error_line, "the rejection and the error")
        self.assertIn("<b>mark</b>", error_line)
        s.miner.out.wait_line(STATUS_RE, timeout=h.T_SHARES)   # the chart has a point
        self.check_page_source(s.base)

        folder = tempfile.TemporaryDirectory(prefix="page-")
        self.addCleanup(folder.cleanup)
        net_log = os.path.join(folder.name, "net-log.json")
        # A worker finishes the hash it had in flight when the quiet job came, and may find
        # a share of the job before: one late share per thread at most, so a render during
        # which the shares stood still comes within THREADS + 1 renders.
        for render in range(1, THREADS + 2):
            before, history_before = s.status(), m.get_json(s.base + "/history")
            dom = self.chromium(s.base + "/", "--log-net-log=" + net_log, "--dump-dom")
            after, history_after = s.status(), m.get_json(s.base + "/history")
            if before["shares"] == after["shares"]:
                break
            m.log("render %d: a late share came meanwhile (%s, then %s); again" % (
                render, json.dumps(before["shares"]), json.dumps(after["shares"])))
        self.check_requests(net_log, s.base)

        page = ElementsById(dom)
        shown = {key: page.text.get(key) for key in (
            "hashrate-10s", "hashrate-60s", "hashrate-15m", "shares-sent", "shares-accepted", "shares-rejected",
            "height", "hashes-total", "pool", "connections", "job", "seed", "mode", "threads", "memory", "uptime",
            "last-error", "connected", "version", "chart-range")}
        m.log("page: %s" % json.dumps(shown))
        m.log("status before: %s" % json.dumps(before))

        # Figures that stand still.
        self.assertEqual(before["shares"], after["shares"])
        self.assertEqual(before["job"], after["job"])
        shares = before["shares"]
        self.assertEqual(len({shares["sent"], shares["accepted"], shares["rejected"], THREADS, 1}), 5, shares)
        self.assertEqual(shares["rejected"], REJECTIONS)
        job = before["job"]
        memory = "cache %s, dataset %s" % (before["memory"]["cache"] or "–", before["memory"]["dataset"] or "–")
        self.assertEqual(shown, dict(shown, **{
            "shares-sent": str(shares["sent"]), "shares-accepted": str(shares["accepted"]),
            "shares-rejected": str(shares["rejected"]), "height": str(job["height"]), "job": job["job_id"],
            "seed": job["seed"], "pool": before["pool"], "connections": str(before["connections"]),
            "mode": before["mode"], "threads": str(before["threads"]), "memory": memory,
            "connected": "connesso", "version": "v" + before["version"]}))
        self.assertEqual((job["job_id"], job["height"], before["connections"], before["threads"]),
                         ("quiet", 4242, 1, THREADS))
        self.assertIn("up", page.attributes["connected"]["class"].split())

        # Figures that move: between the two reads.
        self.assertTrue(before["hashes_total"] <= int(shown["hashes-total"]) <= after["hashes_total"], shown)
        self.assertTrue(before["uptime_s"] <= seconds(shown["uptime"]) <= after["uptime_s"], shown)
        match = re.fullmatch(r"(.*) \((.*) fa\)", shown["last-error"], re.DOTALL)
        self.assertIsNotNone(match, shown["last-error"])
        self.assertEqual(match.group(1), error_line)   # as text: the markup is still there, in letters
        self.assertTrue(before["last_error"]["age_s"] <= seconds(match.group(2)) <= after["last_error"]["age_s"])
        for window in ("10s", "60s", "15m"):
            text = shown["hashrate-" + window]
            self.assertRegex(text, r"[0-9]+\.[0-9]")
            low = min(before["hashrate"][window], after["hashrate"][window])
            high = max(before["hashrate"][window], after["hashrate"][window])
            self.assertTrue(low * 0.7 - 1 <= float(text) <= high * 1.3 + 1, (window, text, before, after))

        # The chart: one point per report.
        reports = re.fullmatch(r"([0-9]+) rapporti ogni 10 s", shown["chart-range"])
        self.assertIsNotNone(reports, shown["chart-range"])
        count = int(reports.group(1))
        self.assertTrue(len(history_before["points"]) <= count <= len(history_after["points"]), count)
        self.assertGreaterEqual(count, 1)
        polyline = re.search(r'<polyline points="([^"]*)"', dom)
        self.assertIsNotNone(polyline, "no line in the chart")
        self.assertEqual(len(polyline.group(1).split()), count)

        # Each thread's rate, in thread order, between the two reads.
        for i in range(THREADS):
            text = page.text.get("thread-rate-%d" % i)
            self.assertRegex(text or "", r"[0-9]+\.[0-9]", (i, shown))
            low = min(before["hashrate_per_thread"][i], after["hashrate_per_thread"][i])
            high = max(before["hashrate_per_thread"][i], after["hashrate_per_thread"][i])
            self.assertTrue(low * 0.7 - 1 <= float(text) <= high * 1.3 + 1, (i, text, before, after))
        self.assertNotIn("thread-rate-%d" % THREADS, page.text)

        # On a phone: nothing wider than the screen, chart labels at the page's size,
        # the time in the 24-hour form.
        front = ProbeFront(self, s.base)
        probe = ElementsById(self.chromium(front.url, "--window-size=600,900", "--force-device-scale-factor=3",
                                           "--dump-dom"))
        measured = json.loads(probe.text["probe"])
        m.log("phone: %s" % json.dumps(measured))
        self.assertEqual(measured["innerWidth"], PHONE[0], measured)
        self.assertLessEqual(measured["scrollWidth"], measured["innerWidth"], measured)
        self.assertEqual(measured["wide"], [], measured)
        self.assertRegex(measured["updated"], r"^aggiornato [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$")
        self.assertNotRegex(measured["updated"], r"(?i)\b[ap]\.?m\.?")
        self.assertTrue(measured["labelPx"], measured)
        for height in measured["labelPx"]:
            self.assertGreaterEqual(height, 10, measured)

        # A picture for a person to look at.
        picture = os.path.join(m.output_dir(), "status_page.png")
        if os.path.exists(picture):
            os.unlink(picture)
        self.chromium(s.base + "/", "--screenshot=" + picture, "--window-size=900,1100")
        with open(picture, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (900, 1100))
        print("status page screenshot: " + picture, flush=True)
        phone_picture = os.path.join(m.output_dir(), "status_page_phone.png")
        if os.path.exists(phone_picture):
            os.unlink(phone_picture)
        self.chromium(front.url, "--screenshot=" + phone_picture, "--window-size=%d,%d" % PHONE)
        with open(phone_picture, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreaterEqual(struct.unpack(">II", head[16:24]), PHONE)
        print("status page phone screenshot: " + phone_picture, flush=True)


if __name__ == "__main__":
    unittest.main()
