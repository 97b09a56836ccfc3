#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What a fleet runs to collect the check's answer, with Debian 12's own programs.

    python3 -m tests.sandbox.fleet_test STAGE ADAPTER_SIM SCHEMA   (from the top of the tree)

STAGE is an install prefix (bin/find-can-port-check, bin/find-can-port-metrics,
share/doc/find-can-port/examples/find_can_port.fact); SCHEMA is the JSON
schema find-can-port-check.1 shows, which the fact is held to. The
check always runs in the port sandbox, on simulated ports and a made
/run/can-port, never on the machine's own:

- the installed find-can-port-metrics, run in the sandbox, leaves
  find-can-port.prom in a textfile folder for every form /run/can-port can
  take (the unit's own, none, a link, a FIFO, a folder, a label's end,
  /dev/ttyS9, an endless line): `promtool check metrics` passes on each, and
  only the unit's own gives the adapter's series;
- prometheus-node-exporter, on a free loopback port with its textfile
  collector alone, serves those same series and node_textfile_scrape_error 0;
- the writer with stand-ins for the check (one that fails after writing a
  part, one killed, none) and a missing folder: status 1, a message, the old
  file whole and no temporary file left; and a scrape while the check is
  half done sees the old file (two FIFOs hold the stand-in there, no sleep);
- Debian's facter, with the same fact installed as Facter's own
  (facts.d/find_can_port): one fact, find_can_port, the same report;
- `ansible localhost -m setup -a fact_path=...` (HOME and Ansible's
  temporary folders in a temporary folder, nothing installed in /etc) runs
  the installed fact: the check's JSON, valid against the manual page's
  schema, with the port the boot's scan found, and {"error": ...} where the check cannot answer; the fact alone
  for the rest of the ways the check can fail, each valid JSON and status 0.

The fact is run by Ansible outside the sandbox (Ansible needs the machine's
/dev); it finds find-can-port-check in PATH, where a stand-in runs the staged
check in the sandbox (python3 -m tests.sandbox.fleet_test --check-in-sandbox) and
passes its output and status on.

About 12 s on this machine, Ansible's two runs 7 s of it. Under CI=true a
part that cannot run (no sandbox, no promtool, node exporter or ansible)
fails.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from typing import Optional

from tests.lib import expected, json_schema
from tests.sandbox import fcp_sandbox
from tests.sandbox.fcp_sandbox import Node
from tests.lib.stand_ins import StandIn, doing, put
from tests.simulator.sim import Port

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORTS = {0: Port("silent"), 2: Port("adapter"), 4: Node("file")}
UNITS_OWN = "file:/dev/ttyS2\n"  # what find-can-port.service leaves
TARGET = "find-can-port.prom"
NEW = doing(text="new\n")  # a check that writes "new" and says 0
FAMILIES = ("find_can_port_check_info", "find_can_port_last_run_timestamp_seconds", "find_can_port_scan_safe",
            "find_can_port_port_usable", "find_can_port_adapter_found", "find_can_port_adapter_info")
PROGRAMS = {"promtool": "prometheus", "prometheus-node-exporter": "prometheus-node-exporter",
            "ansible": "ansible-core", "facter": "facter"}


def samples(text: str) -> list[str]:
    """The lines of a metrics text that are series, not comments."""
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def series(lines: list[str]) -> set[tuple[str, frozenset, float]]:
    """Each sample as its name, labels and value, in whatever order and notation they were written."""
    found = set()
    for line in lines:
        name, labels, value = re.fullmatch(r"([a-z_]+)(?:\{(.*)\})? (\S+)", line).groups()
        found.add((name, frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels or "")), float(value)))
    return found


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stand_in(folder: str, what: StandIn) -> str:
    """`what` in `folder`, called find-can-port-check."""
    os.makedirs(folder, exist_ok=True)
    return put(os.path.join(folder, "find-can-port-check"), what)


def in_sandbox(stage: str, sim: str) -> StandIn:
    """A find-can-port-check that is the staged one, run in the sandbox (check_in_sandbox)."""
    return StandIn("check-in-sandbox", data=(("top", TOP), ("python", sys.executable),
                                             ("check", os.path.join(stage, "bin", "find-can-port-check")), ("sim", sim)))


class Fleet(unittest.TestCase):
    stage = ""
    sim = ""
    schema = ""

    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="fcp-fleet-")
        os.chmod(self.work, 0o755)

    def tearDown(self) -> None:
        shutil.rmtree(self.work, ignore_errors=True)

    def need(self, *programs: str, sandbox: bool = False) -> None:
        for program in programs:
            if not shutil.which(program):
                expected.cannot_run(self, "%s is not installed (Debian package %s)" % (program, PROGRAMS[program]))
        why_not = fcp_sandbox.can_run() if sandbox else None
        if why_not:
            expected.cannot_run(self, why_not)

    def folder(self, name: str) -> str:
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write_metrics(self, can_port: str) -> tuple[fcp_sandbox.Result, str]:
        """The installed writer in the sandbox; its result and the folder it wrote into."""
        folder = tempfile.mkdtemp(dir=self.work, prefix="textfile-")
        result = fcp_sandbox.run(os.path.join(self.stage, "bin", "find-can-port-metrics"), self.sim, PORTS,
                                 ["--directory", folder], around=fcp_sandbox.Surroundings(can_port=can_port))
        return result, folder

    def test_promtool_takes_the_metrics_and_only_the_units_own_file_names_a_port(self) -> None:
        self.need("promtool", sandbox=True)
        found = 'find_can_port_adapter_info{port="/dev/ttyS2"} 1'
        rows = [
            ("the unit's own", UNITS_OWN, found),
            ("no /run/can-port", "none", None),
            ("a link to the unit's own", "link:/dev/ttyS2\n", None),
            ("a FIFO", "fifo", None),  # nobody writes it: a blocking open would hang the check
            ("a folder", "dir", None),
            ("a label's end", 'file:/dev/ttyS2"} 1\nfind_can_port_scan_safe 1\n', None),
            ("past the ports", "file:/dev/ttyS9\n", None),
            ("an endless line", "file:/dev/ttyS2" + " " * 100000, None),
        ]
        for name, can_port, adapter in rows:
            with self.subTest(name):
                result, folder = self.write_metrics(can_port)
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertEqual(os.listdir(folder), [TARGET])
                path = os.path.join(folder, TARGET)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)  # the collector's user reads it
                with open(path) as metrics:
                    text = metrics.read()
                lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
                self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
                lines = samples(text)
                self.assertEqual([line for line in lines if line.startswith("find_can_port_adapter_info")],
                                 [adapter] if adapter else [])
                self.assertIn("find_can_port_adapter_found %d" % (1 if adapter else 0), lines)
                self.assertEqual(len([line for line in lines if line.startswith("find_can_port_port_usable{")]), 9)
                self.assertEqual(sorted({re.match(r"[a-z_]+", line).group(0) for line in lines}),
                                 sorted(FAMILIES if adapter else FAMILIES[:-1]))
                for index, port in result.ports.items():
                    self.assertEqual(port.received, b"", "ttyS%d was written to" % index)

    def test_node_exporter_serves_the_metrics(self) -> None:
        self.need("prometheus-node-exporter", sandbox=True)
        result, folder = self.write_metrics(UNITS_OWN)
        self.assertEqual(result.status, 0, result.stderr)
        with open(os.path.join(folder, TARGET)) as metrics:
            written = samples(metrics.read())
        served = self.scrape(folder)
        # The exporter writes them its own way: in order of their labels, the time as 1.766e+09.
        self.assertEqual(series([line for line in samples(served) if line.startswith("find_can_port_")]),
                         series(written))
        self.assertEqual(len(series(written)), len(written))
        self.assertIn("node_textfile_scrape_error 0", served.splitlines())

    def scrape(self, folder: str) -> str:
        """/metrics of a node exporter with only its textfile collector, on a free loopback port."""
        for attempt in range(3):
            port = free_port()  # another program may take it before the exporter does: then a new one
            exporter = subprocess.Popen(["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % port,
                                         "--collector.disable-defaults", "--collector.textfile",
                                         "--collector.textfile.directory=" + folder],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 20
                while exporter.poll() is None and time.monotonic() < deadline:
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as response:
                            return response.read().decode()
                    except (urllib.error.URLError, ConnectionError):
                        time.sleep(0.1)  # not listening yet
                if exporter.poll() is None:
                    self.fail("the node exporter did not answer on port %d within 20 s" % port)
            finally:
                if exporter.poll() is None:
                    exporter.send_signal(signal.SIGTERM)
                _, errors = exporter.communicate(timeout=10)
        self.fail("the node exporter did not start in 3 attempts: %s" % errors.decode(errors="replace")[-500:])

    def run_writer(self, check: Optional[StandIn], folder: str, *args: str) -> subprocess.CompletedProcess:
        """A copy of the installed writer in a folder of its own, beside `check` (a stand-in), with a
        PATH of only the programs it uses: no other find-can-port-check can be found."""
        here = self.folder("writer")
        shutil.copy2(os.path.join(self.stage, "bin", "find-can-port-metrics"), here)
        if check is not None:
            stand_in(here, check)
        tools = self.folder("tools")
        for tool in ("mktemp", "chmod", "mv", "rm", "readlink"):
            if not os.path.exists(os.path.join(tools, tool)):
                os.symlink(shutil.which(tool), os.path.join(tools, tool))
        return subprocess.run([os.path.join(here, "find-can-port-metrics"), "--directory", folder, *args],
                              capture_output=True, text=True, env={"PATH": tools}, timeout=30)

    def test_the_writer_replaces_the_file_whole_or_not_at_all(self) -> None:
        # name, the stand-in check (None: no check), a folder that is missing, status, message pattern
        rows = [
            ("the check writes and succeeds", NEW, False, 0, None),
            ("the check says no port can", doing(text="new\n", status=1), False, 0, None),
            ("the check says a scan is not safe here", doing(text="new\n", status=3), False, 0, None),
            ("the check says it cannot tell whether a scan is safe", doing(text="new\n", status=4), False, 0, None),
            ("the check fails after a part", doing(text="# HELP find_can\n", status=2), False, 2,
             r"not written: .*/find-can-port-check could not write the metrics \(exit status 2; a full disk\?\)"),
            ("the check is killed", doing(text="# HELP find_can\n", signal="KILL"), False, 2,
             r"not written: .*/find-can-port-check was killed by signal 9"),
            ("the check ends with a status it never gives", doing(status=7), False, 2,
             r"not written: .*/find-can-port-check ended with exit status 7"),
            ("no check", None, False, 2,
             r"not written: find-can-port-check is neither beside .* nor in PATH: reinstall find-can-port$"),
            ("no folder", NEW, True, 2, r"not written: no folder .*/missing \(node_exporter's textfile "),
        ]
        for name, check, missing, status, message in rows:
            with self.subTest(name):
                folder = self.folder(name.replace(" ", "-"))
                shutil.rmtree(self.folder("writer"))
                with open(os.path.join(folder, TARGET), "w") as old:
                    old.write("old\n")
                done = self.run_writer(check, os.path.join(folder, "missing") if missing else folder)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(os.listdir(folder), [TARGET])  # no temporary file left behind
                with open(os.path.join(folder, TARGET)) as now:
                    self.assertEqual(now.read(), "new\n" if status == 0 else "old\n")
                if message is None:
                    self.assertEqual(done.stderr, "")
                else:
                    # (the shell may say "Killed" before)
                    self.assertRegex(done.stderr.strip().splitlines()[-1], "^find-can-port-metrics: " + message)
        with self.subTest("a folder where the file goes"):
            folder = self.folder("target-is-a-folder")
            os.mkdir(os.path.join(folder, TARGET))
            done = self.run_writer(NEW, folder)
            self.assertEqual((done.returncode, os.listdir(os.path.join(folder, TARGET))), (2, []), done.stderr)
            self.assertRegex(done.stderr, r"find-can-port\.prom is a folder")
        # The command line (after --directory FOLDER): its other forms, and the usage on standard error.
        for args, message in [(("--bogus",), "unrecognized option '--bogus'"),
                              (("--directory", "x"), "option '--directory' given twice"),
                              (("--directory=x",), "option '--directory' given twice"),
                              (("x",), "unexpected argument 'x'"), (("--", "x"), "unexpected argument 'x'"),
                              (("--\x1b[2J",), "unrecognized option '--\\x1b[2J'")]:
            with self.subTest("usage: " + " ".join(args)):
                done = self.run_writer(NEW, self.folder("usage"), *args)
                self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()[:2]),
                                 (2, "", ["find-can-port-metrics: " + message, "usage: find-can-port-metrics"
                                          " [--directory=FOLDER]"]))
        for args, message in [(("--directory",), "option '--directory' requires an argument"),
                              (("--directory=",), "invalid argument '' for '--directory': a folder's path")]:
            with self.subTest("usage: " + " ".join(args)):
                done = subprocess.run([os.path.join(self.stage, "bin", "find-can-port-metrics"), *args],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stderr.splitlines()[0]), (2, "find-can-port-metrics: " + message))
        with self.subTest("--directory=FOLDER and -- at the end"):
            folder = self.folder("equals")
            done = self.run_writer(NEW, folder, "--")
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            shutil.rmtree(self.folder("writer"))
            other = self.folder("equals-other")
            here = self.folder("writer")
            shutil.copy2(os.path.join(self.stage, "bin", "find-can-port-metrics"), here)
            stand_in(here, doing(text="other\n"))
            done = subprocess.run([os.path.join(here, "find-can-port-metrics"), "--directory=" + other], capture_output=True,
                                  text=True, env={"PATH": self.folder("tools")}, timeout=30)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            with open(os.path.join(other, TARGET)) as written:
                self.assertEqual(written.read(), "other\n")
        # The check beside the script itself, however it was called (none in PATH).
        here = self.folder("called")
        shutil.copy2(os.path.join(self.stage, "bin", "find-can-port-metrics"), here)
        stand_in(here, doing(text="beside\n"))
        links = self.folder("links")
        os.symlink(os.path.join("..", "called", "find-can-port-metrics"), os.path.join(links, "fcp-metrics"))
        for name, command, folder in (("by a link in another folder", [os.path.join(links, "fcp-metrics")], links),
                                      ("as sh find-can-port-metrics in its folder", ["/bin/sh", "find-can-port-metrics"],
                                       here)):
            with self.subTest("called " + name):
                written = self.folder("called-" + name.replace(" ", "-"))
                done = subprocess.run(command + ["--directory", written], capture_output=True, text=True, cwd=folder,
                                      env={"PATH": self.folder("tools")}, timeout=30)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                with open(os.path.join(written, TARGET)) as metrics:
                    self.assertEqual(metrics.read(), "beside\n")

    def test_a_scrape_while_the_check_writes_sees_the_old_file(self) -> None:
        folder = self.folder("textfile")
        with open(os.path.join(folder, TARGET), "w") as old:
            old.write("old\n")
        ready, go = os.path.join(self.work, "ready"), os.path.join(self.work, "go")
        os.mkfifo(ready)
        os.mkfifo(go)
        # It writes half, says so, waits for the word, writes the rest.
        here = self.folder("writer")
        shutil.copy2(os.path.join(self.stage, "bin", "find-can-port-metrics"), here)
        stand_in(here, StandIn("halves", data=(("ready", ready), ("go", go))))
        writer = subprocess.Popen([os.path.join(here, "find-can-port-metrics"), "--directory", folder],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            with open(ready) as said:
                said.readline()
            names = sorted(os.listdir(folder))
            with open(os.path.join(folder, TARGET)) as now:
                self.assertEqual(now.read(), "old\n")
            self.assertEqual(len(names), 2, names)
            partial = [name for name in names if name != TARGET][0]
            self.assertFalse(partial.endswith(".prom"), "the collector would read %s" % partial)
            with open(os.path.join(folder, partial)) as half:
                self.assertEqual(half.read(), "first\n")
            with open(go, "w") as word:
                word.write("go\n")
            _, errors = writer.communicate(timeout=30)
        finally:
            if writer.poll() is None:
                writer.kill()
                writer.wait()
        self.assertEqual((writer.returncode, errors), (0, ""))
        self.assertEqual(os.listdir(folder), [TARGET])
        with open(os.path.join(folder, TARGET)) as now:
            self.assertEqual(now.read(), "first\nsecond\n")

    def fact(self) -> str:
        """The installed fact, copied into a facts.d of its own, as an admin installs it."""
        installed = os.path.join(self.stage, "share", "doc", "find-can-port", "examples", "find_can_port.fact")
        self.assertEqual(stat.S_IMODE(os.stat(installed).st_mode), 0o755)
        facts = self.folder("facts.d")
        shutil.copy2(installed, facts)
        return facts

    def ansible_local(self, checks: str) -> dict:
        """ansible_local as `ansible localhost -m setup` gathers it, with `checks` first in PATH."""
        facts = self.fact()
        home = self.folder("home")
        config = os.path.join(self.work, "ansible.cfg")
        open(config, "w").close()  # not the machine's /etc/ansible/ansible.cfg
        tree = os.path.join(self.work, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        env = dict(os.environ, HOME=home, ANSIBLE_CONFIG=config, ANSIBLE_LOCAL_TEMP=os.path.join(home, "local"),
                   ANSIBLE_REMOTE_TEMP=os.path.join(home, "remote"), ANSIBLE_PYTHON_INTERPRETER=sys.executable,
                   ANSIBLE_NOCOLOR="1", PATH=checks + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        done = subprocess.run(["ansible", "localhost", "-c", "local", "-i", "localhost,", "-m", "setup", "-a",
                               "filter=ansible_local gather_subset=!all,!min,local fact_path=" + facts,
                               "--tree", tree], capture_output=True, text=True, env=env, cwd=self.work, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("WARNING", done.stderr)  # a fact that failed is only a warning
        with open(os.path.join(tree, "localhost")) as result:
            return json.load(result)["ansible_facts"]["ansible_local"]

    def test_ansible_gathers_the_checks_json_as_a_local_fact(self) -> None:
        self.need("ansible", sandbox=True)
        checks = self.folder("in-sandbox")
        stand_in(checks, in_sandbox(self.stage, self.sim))
        fact = self.ansible_local(checks)["find_can_port"]
        self.assertEqual(json_schema.problems(fact, self.schema), [])
        # The check's own report of these ports, not another's (the simulated ports' numbers change each run).
        direct = json.loads(fcp_sandbox.run(os.path.join(self.stage, "bin", "find-can-port-check"), self.sim, PORTS,
                                            ["--json"], around=fcp_sandbox.Surroundings(can_port="none")).stdout)

        def verdicts(document: dict) -> list[tuple[str, str, list[str]]]:
            return [(port["path"], port["verdict"], [reason["code"] for reason in port["reasons"]])
                    for port in document["ports"]]
        self.assertEqual(verdicts(fact), verdicts(direct))
        self.assertEqual(fact["exit_status"], direct["exit_status"])
        # The boot's answer, which the stand-in's /run/can-port gives, and the check run directly has not.
        self.assertEqual((fact["boot"], direct["boot"]), ({"port": "/dev/ttyS2", "index": 2, "trouble": None},
                                                          {"port": None, "index": None, "trouble": "missing"}))

        with self.subTest("the check cannot write its report"):
            failing = self.folder("failing")
            stand_in(failing, doing(text='{"$schema": ', status=2))
            self.assertEqual(self.ansible_local(failing)["find_can_port"],
                             {"error": "find-can-port-check could not write its report (exit status 2)"})

    def facter(self, checks: str) -> dict:
        """What Debian's facter makes of the installed fact, put in a facts.d as Facter's own (no .fact)."""
        facts = self.folder("facter.d")
        shutil.copy2(os.path.join(self.fact(), "find_can_port.fact"), os.path.join(facts, "find_can_port"))
        env = dict(os.environ, HOME=self.folder("home"),
                   PATH=checks + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        done = subprocess.run(["facter", "--no-custom-facts", "--external-dir", facts, "--json", "find_can_port"],
                              capture_output=True, text=True, env=env, cwd=self.work, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return json.loads(done.stdout)

    def test_facter_gathers_the_checks_json_as_an_external_fact(self) -> None:
        self.need("facter", sandbox=True)
        checks = self.folder("in-sandbox")
        stand_in(checks, in_sandbox(self.stage, self.sim))
        facts = self.facter(checks)
        self.assertEqual(list(facts), ["find_can_port"])  # one fact, not one for each key of the report
        fact = facts["find_can_port"]
        self.assertEqual(json_schema.problems(fact, self.schema), [])
        self.assertEqual(fact["boot"], {"port": "/dev/ttyS2", "index": 2, "trouble": None})
        with self.subTest("the check cannot write its report"):
            failing = self.folder("failing")
            stand_in(failing, doing(text='{"$schema": ', status=2))
            self.assertEqual(self.facter(failing), {"find_can_port": {
                "error": "find-can-port-check could not write its report (exit status 2)"}})

    def test_the_fact_is_json_and_status_0_however_the_check_fails(self) -> None:
        facts = self.fact()
        # name, the stand-in check, what the fact prints
        error = "find-can-port-check %s"
        rows = [
            ("a report that says no port can", doing(text='{"exit_status": 1}\n', status=1), {"exit_status": 1}),
            ("a report that says a scan is not safe", doing(text='{"exit_status": 3}\n', status=3), {"exit_status": 3}),
            ("a report that says whether a scan is safe cannot be told", doing(text='{"exit_status": 4}\n', status=4),
             {"exit_status": 4}),
            ("junk and status 0", doing(text='error: "\\\n'), {"error": error % "gave no report (exit status 0)"}),
            ("half a report", doing(text='{"a": ', status=2),
             {"error": error % "could not write its report (exit status 2)"}),
            ("killed", doing(text="{\n", signal="KILL"), {"error": error % "was killed by signal 9"}),
            ("a status it never gives", doing(text="{}\n", status=5), {"error": error % "ended with exit status 5"}),
            ("not executable", StandIn(mode=0o644, data=(("text", "{}\n"),)),
             {"error": error % "not found in PATH (is find-can-port installed?)"}),
        ]
        for name, check, printed in rows:
            with self.subTest(name):
                checks = os.path.join(self.work, name.replace(" ", "-"))
                if check.mode == 0o644:
                    if any(os.access(os.path.join(folder, "find-can-port-check"), os.X_OK)
                           for folder in ("/usr/local/bin", "/usr/bin", "/bin")):
                        self.skipTest("this machine has a find-can-port-check installed, which the fact finds")
                stand_in(checks, check)
                done = subprocess.run([os.path.join(facts, "find_can_port.fact")], capture_output=True, text=True,
                                      env={"PATH": checks}, timeout=30)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(len(done.stdout.splitlines()), 1, done.stdout)
                self.assertEqual(json.loads(done.stdout), printed)


def check_in_sandbox(check: str, sim: str, args: list[str]) -> int:
    """The stand-in for find-can-port-check that the fact finds: the staged check, run in the sandbox."""
    try:
        result = fcp_sandbox.run(check, sim, PORTS, args, around=fcp_sandbox.Surroundings(can_port=UNITS_OWN))
    except fcp_sandbox.SandboxError as error:
        sys.stderr.write("fleet_test: the sandbox: %s\n" % error)
        return 125
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    return result.status


def main() -> int:
    if len(sys.argv) >= 4 and sys.argv[1] == "--check-in-sandbox":
        return check_in_sandbox(sys.argv[2], sys.argv[3], sys.argv[4:])
    Fleet.stage, Fleet.sim, Fleet.schema = sys.argv[1:4]
    return expected.run_tests(Fleet)


if __name__ == "__main__":
    sys.exit(main())
