#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The fleet's alerts, recording rules and dashboard (examples/monitoring), with Debian 12's promtool.

    python3 -m tests.sandbox.monitoring_test STAGE ADAPTER_SIM MANUAL_PAGE   (from the top of the tree)

- `promtool check rules` takes the alert and recording rules, and
  `promtool test rules` passes their unit tests;
- every alert has a test in which it fires and one in which it stays quiet,
  and with its own series taken out of the test where it fires, promtool
  fails: the alert rests on its series, not on something else;
- each series the staged find-can-port-check --prometheus writes (run in
  the port sandbox, with a found port and without) is on the manual page
  (MANUAL_PAGE, the built find-can-port-check.1, read as man shows it), and
  every series the rules and the dashboard name is one the page lists (the
  CAN link's are written only where a link is up), a recording rule, or
  node_exporter's textfile collector's own.

Under CI=true a part that cannot run (no promtool, no sandbox) fails.
"""

from __future__ import annotations

import copy
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

from tests.lib import expected
from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIXIN = os.path.join(TOP, "examples", "monitoring")
RULE_FILES = ("alerts.yml", "rules.yml")
TESTS = os.path.join("tests", "alerts_test.yml")
# node_exporter's own series that the rules may name.
NODE_SERIES = {"node_textfile_scrape_error", "node_textfile_mtime_seconds"}
# A series name in PromQL: a metric of the check's, node_exporter's, or a recording rule (it has a colon).
SERIES_NAME = re.compile(r"(?<![\w:])(find_can_port_\w+|node_\w+|[a-z_]*:[\w:]+)")


def load(name: str) -> dict:
    with open(os.path.join(MIXIN, name)) as source:
        return yaml.safe_load(source)


def rules(name: str) -> list[dict]:
    return [rule for group in load(name)["groups"] for rule in group["rules"]]


def named(expr: str) -> set[str]:
    # A label's value in quotes is not a name.
    return set(SERIES_NAME.findall(re.sub(r'"[^"]*"', '""', expr)))


def promtool_test(folder: str) -> subprocess.CompletedProcess:
    return subprocess.run(["promtool", "test", "rules", TESTS], cwd=folder, capture_output=True, text=True)


class Monitoring(unittest.TestCase):
    stage = ""
    sim = ""
    manual_page = ""

    def need_promtool(self) -> None:
        if not shutil.which("promtool"):
            expected.cannot_run(self, "promtool is not installed (Debian package prometheus)")

    def test_promtool_takes_the_rules_and_passes_their_tests(self) -> None:
        self.need_promtool()
        check = subprocess.run(["promtool", "check", "rules", *RULE_FILES], cwd=MIXIN, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        result = promtool_test(MIXIN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_alert_fires_on_its_series_and_only_on_them(self) -> None:
        self.need_promtool()
        alerts = {rule["alert"]: rule for rule in rules("alerts.yml")}
        tests = load(TESTS)["tests"]
        for name, rule in alerts.items():
            with self.subTest(alert=name):
                checks = [(group, check) for group in tests for check in group.get("alert_rule_test", [])
                          if check["alertname"] == name]
                self.assertTrue(any(check["exp_alerts"] for _, check in checks), "no test in which it fires")
                self.assertTrue(any(not check["exp_alerts"] for _, check in checks), "no test in which it is quiet")
                # Its own series out of every test where it fires: those tests must now fail.
                own = named(rule["expr"])
                changed = copy.deepcopy(load(TESTS))
                for group in changed["tests"]:
                    if any(check["alertname"] == name and check["exp_alerts"]
                           for check in group.get("alert_rule_test", [])):
                        group["input_series"] = [series for series in group["input_series"]
                                                 if not named(series["series"]) & own]
                with tempfile.TemporaryDirectory(prefix="fcp-mixin-") as folder:
                    for rule_file in RULE_FILES:
                        shutil.copy(os.path.join(MIXIN, rule_file), folder)
                    os.mkdir(os.path.join(folder, "tests"))
                    with open(os.path.join(folder, TESTS), "w") as out:
                        yaml.safe_dump(changed, out)
                    result = promtool_test(folder)
                self.assertNotEqual(result.returncode, 0, "still passes without %s" % sorted(own))

    def written_series(self) -> set[str]:
        """Every series name the staged check writes, with /run/can-port naming a port and without."""
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        names = set()
        check = os.path.join(self.stage, "bin", "find-can-port-check")
        for can_port in ("file:/dev/ttyS2\n", "none"):
            result = fcp_sandbox.run(check, self.sim, {2: Port("adapter")}, ["--prometheus"],
                                     around=fcp_sandbox.Surroundings(can_port=can_port))
            names |= {line.split("{")[0].split(" ")[0] for line in result.stdout.splitlines()
                      if line and not line.startswith("#")}
        return names

    def test_every_series_named_is_one_the_tools_write_and_the_page_lists(self) -> None:
        written = self.written_series()
        recorded = {rule["record"] for rule in rules("rules.yml")}
        with open(os.path.join(MIXIN, "dashboards", "find-can-port.json")) as source:
            board = json.load(source)
        queries = {("dashboard", panel["title"]): target["expr"]
                   for panel in board["panels"] for target in panel["targets"]}
        for file in RULE_FILES:
            queries.update({(file, rule.get("alert") or rule["record"]): rule["expr"] for rule in rules(file)})
        page = subprocess.run(["man", "-P", "cat", "-l", self.manual_page], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "200"})
        self.assertEqual(page.returncode, 0, page.stderr)
        listed = set(re.findall(r"find_can_port_\w+", re.sub(r".\x08", "", page.stdout)))
        self.assertLessEqual(written, listed, "series the check writes that the manual page does not list")
        # The link's series are written only where a link is up: held to the page, which lists them.
        for where, expr in queries.items():
            with self.subTest(where=where):
                self.assertTrue(named(expr), "names no series: " + expr)
                self.assertLessEqual(named(expr), listed | recorded | NODE_SERIES)


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    Monitoring.stage, Monitoring.sim, Monitoring.manual_page = sys.argv[1:]
    return expected.run_tests(Monitoring)


if __name__ == "__main__":
    sys.exit(main())
