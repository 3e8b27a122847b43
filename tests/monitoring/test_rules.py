"""The monitoring files shipped in packaging/monitoring/, checked with the tools that
read them: the rules with promtool (check, and their unit tests, where every alert
fires for one rig and not for another, and not before its time), the example
Alertmanager configuration with amtool, the example Prometheus configuration
(rules, rigs file and token file at its side) with promtool, and the Grafana
dashboard's structure: the data source and the rig as variables, every query on
the data source variable and limited to the rigs chosen. The real Prometheus
behind the dashboard's queries is test_fleet.py's."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitoring_support as m  # noqa: E402

PROMTOOL = "/usr/bin/promtool"
AMTOOL = "/usr/bin/amtool"
RULES = "quenmar-rules.yml"
RULE_TESTS = "quenmar-rules.test.yml"
DASHBOARD = "quenmar-dashboard.json"
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
PANEL_TYPES = {"timeseries", "stat", "table"}
# What an operator is asked about: one alert for each.
ALERTS = {"QuenmarRigDown", "QuenmarNotConnected", "QuenmarHashrateLow", "QuenmarSharesRejected",
          "QuenmarNoAcceptedShare", "QuenmarOnBackupPool", "QuenmarPaused", "QuenmarSharesUnanswered",
          "QuenmarShareLatencyHigh", "QuenmarRestarting"}


def shipped(name):
    return os.path.join(m.MONITORING_DIR, name)


def run(test, args, cwd=None):
    """Runs a checker; fails the test with its output unless it exits with 0."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=cwd)
    output = done.stdout + done.stderr
    print("$ %s\n%s" % (" ".join(args), output.rstrip()), flush=True)
    test.assertEqual(done.returncode, 0, "%s failed:\n%s" % (" ".join(args), output))
    return output


@unittest.skipUnless(os.access(PROMTOOL, os.X_OK), "%s is not installed (Debian package prometheus)" % PROMTOOL)
class Rules(unittest.TestCase):

    def test_rules_pass_promtool_check(self):
        output = run(self, [PROMTOOL, "check", "rules", shipped(RULES)])
        self.assertIn("SUCCESS", output)

    def test_every_alert_fires_and_stays_quiet_in_the_unit_tests(self):
        with open(shipped(RULES)) as f:
            alerts = set(re.findall(r"^\s+- alert: (\w+)$", f.read(), re.M))
        self.assertEqual(alerts, ALERTS)
        with open(shipped(RULE_TESTS)) as f:
            tests = f.read()
        # Each alert has a case where it fires and one where it does not.
        cases = re.findall(r"alertname: (\w+)\n\s+exp_alerts:( \[\])?", tests)
        firing = {name for name, empty in cases if not empty}
        quiet = {name for name, empty in cases if empty}
        self.assertEqual(firing, ALERTS, "alerts never seen firing: %s" % (ALERTS - firing))
        self.assertEqual(quiet, ALERTS, "alerts never seen quiet: %s" % (ALERTS - quiet))
        output = run(self, [PROMTOOL, "test", "rules", RULE_TESTS], cwd=m.MONITORING_DIR)
        self.assertIn("SUCCESS", output)

    def test_example_prometheus_configuration_passes_promtool_check(self):
        # Checked where it would be installed: the rules, the rigs file and the token
        # file must exist for promtool, so the paths point into a scratch folder.
        with tempfile.TemporaryDirectory(prefix="quenmar-prometheus-") as folder:
            with open(shipped("prometheus.yml")) as f:
                config = f.read()
            for path in ("/usr/share/quenmar-miner/monitoring/", "/etc/prometheus/"):
                self.assertIn(path, config)
                config = config.replace(path, folder + "/")
            with open(os.path.join(folder, "prometheus.yml"), "w") as f:
                f.write(config)
            shutil.copy(shipped(RULES), folder)
            shutil.copy(shipped("quenmar-rigs.yml"), folder)
            with open(os.path.join(folder, "quenmar.token"), "w") as f:
                f.write("s3cret\n")
            output = run(self, [PROMTOOL, "check", "config", os.path.join(folder, "prometheus.yml")])
            self.assertIn("1 rule files found", output)


@unittest.skipUnless(os.access(AMTOOL, os.X_OK), "%s is not installed (Debian package prometheus-alertmanager)" % AMTOOL)
class AlertmanagerExample(unittest.TestCase):

    def test_example_passes_amtool_check_config(self):
        output = run(self, [AMTOOL, "check-config", shipped("alertmanager.yml")])
        self.assertIn("SUCCESS", output)
        with open(shipped("alertmanager.yml")) as f:
            text = f.read()
        # It routes by the severities the rules give.
        with open(shipped(RULES)) as f:
            severities = set(re.findall(r"severity: (\w+)", f.read()))
        self.assertEqual(severities, {"critical", "warning", "info"})
        for severity in severities - {"warning"}:   # warnings take the default route
            self.assertIn('severity="%s"' % severity, text)


class Dashboard(unittest.TestCase):

    def setUp(self):
        with open(shipped(DASHBOARD)) as f:
            self.dashboard = json.load(f)

    def variables(self):
        return {v["name"]: v for v in self.dashboard["templating"]["list"]}

    def test_data_source_and_rig_are_variables(self):
        d = self.dashboard
        self.assertGreaterEqual(d["schemaVersion"], 36)   # Grafana 9 and later
        self.assertEqual(d["__inputs"], [{"name": "DS_PROMETHEUS", "label": "Prometheus",
                                          "description": "The Prometheus that scrapes the rigs",
                                          "type": "datasource", "pluginId": "prometheus", "pluginName": "Prometheus"}])
        self.assertIsNone(d["id"])
        self.assertTrue(d["uid"] and d["title"])
        variables = self.variables()
        self.assertEqual(list(variables), ["datasource", "rig"])
        source = variables["datasource"]
        self.assertEqual((source["type"], source["query"]), ("datasource", "prometheus"))
        self.assertEqual(source["current"]["value"], "${DS_PROMETHEUS}")   # the import's choice
        rig = variables["rig"]
        self.assertEqual(rig["type"], "query")
        self.assertEqual(rig["datasource"], DATASOURCE)
        self.assertEqual(rig["definition"], "label_values(quenmar_build_info, instance)")
        self.assertEqual(rig["query"]["query"], rig["definition"])
        self.assertTrue(rig["multi"] and rig["includeAll"])
        self.assertEqual(rig["allValue"], ".+")

    def test_every_panel_queries_the_chosen_data_source_and_rigs(self):
        panels = self.dashboard["panels"]
        ids = [panel["id"] for panel in panels]
        self.assertEqual(len(ids), len(set(ids)))
        titles = set()
        cells = set()
        for panel in panels:
            where = panel["title"]
            self.assertTrue(where)
            self.assertNotIn(where + "/" + panel["type"], titles)
            titles.add(where + "/" + panel["type"])
            self.assertIn(panel["type"], PANEL_TYPES, where)
            self.assertEqual(panel["datasource"], DATASOURCE, where)
            self.assertTrue(panel.get("description"), where)
            grid = panel["gridPos"]
            self.assertLessEqual(grid["x"] + grid["w"], 24, where)
            for x in range(grid["x"], grid["x"] + grid["w"]):
                for y in range(grid["y"], grid["y"] + grid["h"]):
                    self.assertNotIn((x, y), cells, "%s overlaps another panel" % where)
                    cells.add((x, y))
            self.assertTrue(panel["targets"], where)
            refs = [target["refId"] for target in panel["targets"]]
            self.assertEqual(len(refs), len(set(refs)), where)
            for target in panel["targets"]:
                self.assertEqual(target["datasource"], DATASOURCE, where)
                expr = target["expr"]
                # Every selector of a miner's series is limited to the rigs chosen.
                selectors = re.findall(r"\b((?:quenmar|process)_\w+|up)(\{[^}]*\})?", expr)
                self.assertTrue(selectors, (where, expr))
                for name, labels in selectors:
                    if name == "quenmar_build_info" and expr.find("and on (instance, job) quenmar_build_info") >= 0 \
                            and not labels:
                        continue   # the filter that keeps other jobs' process_* series out
                    self.assertIn('instance=~"$rig"', labels, (where, expr))
        # What the farm asked for is there.
        for wanted in ("Fleet hash rate/timeseries", "Hash rate per rig/timeseries", "Shares per minute/timeseries",
                       "Share latency/timeseries", "Rigs/table", "Memory per rig/timeseries",
                       "Restarts per rig/timeseries"):
            self.assertIn(wanted, titles)

    def test_rigs_table_shows_connection_pause_pool_role_and_version(self):
        (table,) = [panel for panel in self.dashboard["panels"] if panel["type"] == "table"]
        exprs = " ".join(target["expr"] for target in table["targets"])
        for series in ("quenmar_connected", "quenmar_paused", "quenmar_pool_info", "quenmar_build_info",
                       "process_resident_memory_bytes", "process_start_time_seconds"):
            self.assertIn(series, exprs)
        for target in table["targets"]:
            self.assertEqual((target["format"], target["instant"]), ("table", True), target)
        names = table["transformations"][1]["options"]["renameByName"]
        for column in ("Rig", "Connected", "Paused", "Pool", "Role", "Version", "Memory", "Restarts (1h)"):
            self.assertIn(column, names.values())


if __name__ == "__main__":
    unittest.main()
