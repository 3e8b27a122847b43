"""A farm of two rigs watched the way the README's "Many rigs" says: two miners
(light mode, one thread each, a token required) mine on test pools, and a real
Prometheus scrapes them with the shipped example configuration (file-based
discovery of the rigs, the token from a file) and the shipped rules loaded.

Then every query of the shipped Grafana dashboard, with its variables filled in as
Grafana would, and every rule's expression are sent to Prometheus's query API, and
each must return data, so that no panel is empty and no name is misspelt:

- a dashboard query: a non-empty instant vector of finite numbers; when its series
  carry the rig (the instance label), one for each of the two rigs;
- a recording rule: its expression and the series it records, likewise;
- an alert: its expression filters the rigs it fires for, and none should fire
  here, so it is sent with its filters opened: each comparison made a "bool" one
  (a > 2 becomes a > bool 2: 0 or 1 for every rig instead of only the rigs over
  the bound), and a label matcher that picks one value of a label other than
  job and instance made to match any (role="backup" becomes role=~".+"); the
  rules use "and", never "unless", so what remains lets every rig through. It
  must return one series per rig, 0 or 1: every series it reads exists, under
  the names and labels it uses. The alerts themselves must all be inactive, and
  every rule's last evaluation must have gone without error.

What each query returned is printed, for a person to read."""

import json
import math
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402

TOKEN = "fleet-Tok3n"
RIGS_FILE = """\
- targets:
    - "{}"
    - "{}"
  labels:
    site: test
"""
# Grafana's own variables, as a 1 s scrape makes sense of them.
GRAFANA_VARIABLES = {"$__rate_interval": "30s", "$__range": "5m", "$__interval": "5s"}


def scrape_config(folder):
    """The shipped example, pointed at the scratch folder and scraping every second."""
    with open(os.path.join(m.MONITORING_DIR, "prometheus.yml")) as f:
        config = f.read()
    for path in ("/usr/share/quenmar-miner/monitoring/", "/etc/prometheus/"):
        assert path in config, path
        config = config.replace(path, folder + "/")
    for setting in ("scrape_interval: 15s", "evaluation_interval: 15s"):
        assert setting in config, setting
        config = config.replace(setting, setting.replace("15s", "1s"))
    return config.replace("refresh_interval: 1m", "refresh_interval: 5s")


def grafana_regex(values):
    """A multi-value variable in a regex matcher, as Grafana writes it into PromQL."""
    escaped = [re.escape(value).replace("\\", "\\\\") for value in values]
    return "(" + "|".join(escaped) + ")"


_COMPARISON = re.compile(r"(==|!=|>=|<=|>|<)(\s*bool\b)?")
_MATCHER = re.compile(r'(\w+)\s*=\s*"(?:[^"\\]|\\.)*"')


def opened(expression):
    """expression with its filters opened: every comparison outside label matchers,
    strings and ranges made a bool comparison, and every equality matcher on a
    label other than job and instance matching any value."""
    out, depth, i = [], 0, 0
    while i < len(expression):
        c = expression[i]
        matcher = _MATCHER.match(expression, i) if depth > 0 and expression[i - 1] in "{, " else None
        if matcher:
            keep = matcher.group(1) in ("job", "instance")
            out.append(matcher.group(0) if keep else '%s=~".+"' % matcher.group(1))
            i = matcher.end()
            continue
        if c in "\"'`":
            end = i + 1
            while expression[end] != c:
                end += 2 if expression[end] == "\\" else 1
            out.append(expression[i:end + 1])
            i = end + 1
            continue
        if c in "{[":
            depth += 1
        elif c in "}]":
            depth -= 1
        match = _COMPARISON.match(expression, i) if depth == 0 else None
        if match:
            out.append(match.group(1) + " bool")
            i = match.end()
            continue
        out.append(c)
        i += 1
    return "".join(out)


def summary(result):
    """A query's result in one line: each series's labels (name, job and site left
    out) and value."""
    parts = []
    for series in result:
        labels = {k: v for k, v in series["metric"].items() if k not in ("__name__", "job", "site")}
        parts.append("%s=%s" % (json.dumps(labels, sort_keys=True, separators=(",", ":")), series["value"][1]))
    return "; ".join(parts)


@unittest.skipUnless(os.access(m.PROMETHEUS, os.X_OK),
                     "%s is not installed (Debian package prometheus)" % m.PROMETHEUS)
class Fleet(unittest.TestCase):

    def test_every_panel_and_rule_of_the_farm_has_data(self):
        env = dict(m.monitoring_env(), QUENMAR_HTTP_TOKEN=TOKEN)
        rigs = [m.MiningSession(self, threads=1, env=env, ready=False) for _ in range(2)]   # light mode, side by side
        for rig in rigs:
            rig.wait_ready()
        for rig in rigs:
            rig.wait_shares(2)
        instances = ["127.0.0.1:%d" % rig.http_port for rig in rigs]

        with open(os.path.join(m.MONITORING_DIR, "quenmar-rules.yml")) as f:
            rules = f.read()
        p = m.PrometheusServer(self, scrape_config, files={
            "quenmar-rules.yml": rules,
            "quenmar-rigs.yml": RIGS_FILE.format(*instances),
            "quenmar.token": TOKEN + "\n",
        })

        def targets_up():
            targets = p.api("/api/v1/targets")["activeTargets"]
            p.seen = targets
            up = [t for t in targets if t["health"] == "up"]
            return targets if len(up) == 2 and len(targets) == 2 else None

        for target in p.wait_for("both rigs up", targets_up):
            self.assertEqual(target["lastError"], "")
            self.assertEqual(target["labels"]["job"], "quenmar")
            self.assertEqual(target["labels"]["site"], "test")   # the rigs file's labels
            self.assertIn(target["labels"]["instance"], instances)

        def evaluated():
            groups = p.api("/api/v1/rules")["groups"]
            p.seen = groups
            rules = [rule for group in groups for rule in group["rules"]]
            fresh = [rule for rule in rules if rule["lastEvaluation"].startswith("0001")]
            return rules if len(groups) == 2 and rules and not fresh else None

        loaded = p.wait_for("the rules evaluated", evaluated)
        self.assertEqual(len(loaded), 21)

        def has_data(expression, per_rig, finite=True):
            def probe():
                result = p.query(expression)
                p.seen = {"query": expression, "result": result}
                if not result:
                    return None
                values = [float(series["value"][1]) for series in result]
                if finite and not all(math.isfinite(value) for value in values):
                    return None
                if per_rig:
                    if sorted(series["metric"].get("instance") for series in result) != sorted(instances):
                        return None
                return result
            return p.wait_for("data for %s" % expression, probe)

        # The dashboard, panel by panel, as Grafana would send its queries.
        with open(os.path.join(m.MONITORING_DIR, "quenmar-dashboard.json")) as f:
            dashboard = json.load(f)
        values = dict(GRAFANA_VARIABLES, **{"$rig": grafana_regex(instances)})
        report = []
        for panel in dashboard["panels"]:
            for target in panel["targets"]:
                expression = target["expr"]
                for name, value in values.items():
                    expression = expression.replace(name, value)
                self.assertNotIn("$", expression, "a variable left unfilled")
                # A panel that shows rigs apart names them in its legend or table.
                per_rig = "{{instance}}" in target["legendFormat"] or panel["type"] == "table"
                result = has_data(expression, per_rig)
                report.append("panel %r %s: %s -> %s" % (panel["title"], target["refId"], target["expr"],
                                                           summary(result)))

        # The rules: recorded series and their expressions, the alerts' with bool comparisons.
        for rule in loaded:
            self.assertEqual((rule["health"], rule.get("lastError", "")), ("ok", ""), rule)
            per_rig = not rule.get("name", "").startswith("job:")
            if rule["type"] == "recording":
                result = has_data(rule["query"], per_rig)
                report.append("record %s: %s -> %s" % (rule["name"], rule["query"], summary(result)))
                result = has_data(rule["name"], per_rig)
                report.append("record %s (stored) -> %s" % (rule["name"], summary(result)))
            else:
                # Pending is allowed: a loaded host can hold a condition for a moment
                # (a slow answer, a late scrape), and the rule's "for" is there for that.
                # Firing needs minutes this test never lasts, so it would be a wrong rule.
                self.assertEqual([a for a in rule["alerts"] if a["state"] == "firing"], [],
                                 "%s fires here" % rule["name"])
                expression = opened(rule["query"])
                self.assertNotEqual(expression, rule["query"])
                result = has_data(expression, per_rig=True)
                for series in result:
                    self.assertIn(series["value"][1], ("0", "1"), (rule["name"], expression, result))
                report.append("alert %s: %s -> %s" % (rule["name"], expression, summary(result)))
        for line in report:
            print(line, flush=True)
        firing = [a for a in p.api("/api/v1/alerts")["alerts"] if a["state"] == "firing"]
        self.assertEqual(firing, [])
        for rig in rigs:
            self.assertTrue(rig.miner.alive())


class OpenedFilters(unittest.TestCase):
    """The opening of alert expressions, on its own."""

    def test_comparisons_and_matchers_outside_strings_and_ranges(self):
        cases = [
            ('up{job="quenmar"} == 0', 'up{job="quenmar"} == bool 0'),
            ('x{role!="a",b=~"<>"} > 2', 'x{role!="a",b=~"<>"} > bool 2'),
            ('x{role="backup"} == 1', 'x{role=~".+"} == bool 1'),
            ('x{instance="a", role="b",job="q"} == 1', 'x{instance="a", role=~".+",job="q"} == bool 1'),
            ("a < 0.7 * b and c == 1 and d == bool 0", "a < bool 0.7 * b and c == bool 1 and d == bool 0"),
            ('time() - x > 1800 and y{z!="a\\"==b"} != 1', 'time() - x > bool 1800 and y{z!="a\\"==b"} != bool 1'),
            ("changes(x[1h]) >= 3", "changes(x[1h]) >= bool 3"),
            ("a <= b", "a <= bool b"),
        ]
        for expression, expected in cases:
            self.assertEqual(opened(expression), expected)


if __name__ == "__main__":
    unittest.main()
