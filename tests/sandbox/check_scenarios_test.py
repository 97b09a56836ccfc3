#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port-check in the port sandbox, under strace: it opens no tty.

    python3 -m tests.sandbox.check_scenarios_test CHECK ADAPTER_SIM SCHEMA CHECK_TABLES   (from the top of the tree)

The sandbox's /dev holds simulated ports (pseudo-terminals, which the check
takes as ports the adapter may be found on: socat and ser2net relay one to a
serial line), a regular file, a directory and a port the user may not open.
As root and as nobody, the check must open no /dev/tty* node, tell each port
apart, exit 0 (a port may carry the adapter, and a scan is safe) and leave
every simulated port without a byte and with its settings.

Then what a local user can do to it: a FIFO and a link to a port as lock
files in the world-writable /run/lock, a lock naming a pid that wraps, a
process named with escape sequences holding /dev/ttyS4 (a pseudo-terminal), and
names in /etc that are escape sequences. The check must end, open no device
(strace -y shows what each open really reached), follow no link and print
no byte of those names raw. A report that cannot be written (standard output
on /dev/full, or closed) is exit status 2 and a message.

With --json the same run is one document that follows the schema the
manual page shows (SCHEMA), and gives each port the verdict the text gives
it, by the words of the check's table (CHECK_TABLES, which the build writes).

A getty's or a session's login record on a port's line makes a scan
unsafe: --safe-to-scan says so and exits 3, the report's first line and the
JSON's scan say the same; a getty holding a port is seen by the report.

The command line is the package's convention: -h and --help, --version,
one wording for each error with the usage on standard error and status 2,
-- ending the options, the forms that cannot be combined refused; the
metrics exit 0 whenever they were written. The port the boot's scan left in
/run/can-port is in the text report, near the top, and in the JSON.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

from tests.lib import check_tables, expected, json_schema
from tests.sandbox import fcp_sandbox
from tests.sandbox.fcp_sandbox import Node
from tests.simulator.sim import Port

PORTS = {0: Port("adapter"), 1: Node("file"), 2: Node("dir"), 3: Node("denied"), 5: Port("queued")}
# port -> a reason its entry must give, as root and as nobody (a pattern)
REASONS = {
    0: r"- a pseudo-terminal, not a UART: /dev/ttyS0 is pseudo-terminal 136:\d+: a program \(socat, ser2net\) may "
       r"relay it to a serial line",
    1: r"- not a serial port: /dev/ttyS1 is a regular file",
    2: r"- not a serial port: /dev/ttyS2 is a directory",
    # whether the machine's kernel has a ttyS4 or not
    4: r"- (no such port: neither /dev/ttyS4 nor|no device node: the kernel has ttyS4)",
    5: r"- a pseudo-terminal, not a UART: /dev/ttyS5 is pseudo-terminal 136:",
}
# port -> its verdict, as root (as nobody the denied port cannot be opened)
VERDICTS = {0: "may", 1: "cannot", 2: "cannot", 3: "may", 5: "may"}


TITLE = "\x1b]0;x\x07"  # sets the terminal's title
ERASE = "\x1b[9A\x1b[J"  # moves up nine lines and erases them
HOSTILE = fcp_sandbox.Surroundings(
    locks={"LCK..ttyS4": "fifo", "LCK..ttyS5": "link:/dev/ttyS5", "LCK..ttyS6": "file:4294967297\n"},
    etc={"passwd": "%s:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n" % TITLE,
         "group": "root:x:0:\n%s:x:5:\ndialout:x:20:\nnogroup:x:65534:\n" % ERASE},
    holder=(ERASE, "/dev/ttyS4"))
HOSTILE_PORTS = {4: Port("silent"), 5: Port("adapter"), 6: Port("silent")}
# port -> what its entry must say of its lock file
LOCKS = {
    4: "lock file LCK..ttyS4: not a regular file, not read",
    5: "lock file LCK..ttyS5: a symbolic link, not followed",
    6: "lock file LCK..ttyS6: malformed",
}


def entries(report: str) -> dict[int, str]:
    """Each scanned port's entry in the report: its verdict line and the lines below it.

    Ports of which nothing exists share one line ("/dev/ttyS4, /dev/ttyS6 to
    /dev/ttyS8: ..."), which is each one's entry.
    """
    found: dict[int, str] = {}
    current: list[int] = []
    for line in report.splitlines():
        heading = re.match(r"(/dev/ttyS\d+(?:(?:, | to )/dev/ttyS\d+)*): ", line)
        if heading:
            current = []
            for run in heading.group(1).split(", "):
                ends = [int(end) for end in re.findall(r"ttyS(\d+)", run)]
                current += range(ends[0], ends[-1] + 1)
            found.update({index: "" for index in current})
        elif not line.startswith("    "):
            current = []
        for index in current:
            found[index] += line + "\n"
    return found


def check_hostile(result: fcp_sandbox.Result, user: str) -> list[str]:
    problems = []
    reached = [(path, got) for path, got in result.opens or [] if re.search(r"</dev/(pts|tty)", got)]
    if reached or result.opens is None:
        problems.append("as %s it opened a device: %s" % (user, reached or "(no trace)"))
    lock_link = [got for path, got in result.opens or [] if path.endswith("LCK..ttyS5")]
    if not lock_link or any("ELOOP" not in got for got in lock_link):
        problems.append("as %s the lock link was not refused: %s" % (user, lock_link or "(not in the trace)"))
    raw = sorted({"%r" % char for char in result.stdout if char in "\x1b\x07"})
    if raw:
        problems.append("as %s it printed %s raw" % (user, ", ".join(raw)))
    found = entries(result.stdout)
    # The holder holds ttyS4's pseudo-terminal: its name is told, escaped.
    if "in use by another program: \\x1b[9A\\x1b[J (pid " not in found.get(4, ""):
        problems.append("as %s the holder of ttyS4 is not told escaped: %r" % (user, found.get(4)))
    for index, lock in LOCKS.items():
        if lock not in found.get(index, ""):
            problems.append("as %s ttyS%d does not say %r: %r" % (user, index, lock, found.get(index)))
    if user == "root" and "\\x1b]0;x\\x07" not in result.stdout:
        problems.append("as root the owner's name is not shown escaped: %r" % result.stdout)
    for index, report in result.ports.items():
        if report.received or report.settings != report.initial:
            problems.append("ttyS%d was written to or set up" % index)
    return problems


def check(result: fcp_sandbox.Result, user: str, words: dict[str, str]) -> list[str]:
    problems = []
    ttys = [path for path in result.opened or [] if path.startswith("/dev/tty")]
    if ttys or result.opened is None:
        problems.append("as %s it opened %s" % (user, ttys or "(no trace)"))
    if result.status != 0:
        problems.append("as %s exit status %d, want 0" % (user, result.status))
    found = entries(result.stdout)
    want = {**VERDICTS, **({3: "cannot"} if user == "nobody" else {})}
    got = {index: check_tables.verdict_of(found.get(index, ""), words) for index in want}
    if got != want:
        problems.append("as %s the verdicts are %s, want %s" % (user, got, want))
    for index, reason in REASONS.items():
        entry = found.get(index, "")
        if not re.search(reason, entry):
            problems.append("as %s, ttyS%d does not say %r: %r" % (user, index, reason, entry))
    for index, report in result.ports.items():
        if report.received or report.settings != report.initial:
            problems.append("ttyS%d was written to or set up" % index)
    return problems


def unopened(ports: dict) -> str:
    """What the safe line adds for the machine's own consoles on ports the sandbox has no node for (this
    machine's console may be its /dev/ttyS0)."""
    consoles = []
    for index in range(9):
        attribute = "/sys/class/tty/ttyS%d/console" % index
        listed = any(line.split()[-1] == "4:%d" % (64 + index) for line in open("/proc/consoles") if line.split())
        if index not in ports and (listed or (os.path.exists(attribute) and open(attribute).read().strip() == "Y")):
            consoles.append("/dev/ttyS%d" % index)
    return " that find-can-port can open (the console on %s has no device node)" % ", ".join(consoles) if consoles else ""


def any_pid(lines: list[str]) -> list[str]:
    """The lines with every pid as N: two runs see two pids of the same programs."""
    return [re.sub(r"pid \d+", "pid N", line) for line in lines]


def verdicts(text: str, words: dict[str, str]) -> dict[int, str]:
    """Each port's verdict code, from the words of the check's own table."""
    return {index: check_tables.verdict_of(entry, words) for index, entry in entries(text).items()}


class CheckScenarios(unittest.TestCase):
    check: str
    sim: str
    schema: str
    verdict_words: dict[str, str]

    def test_opens_no_tty_and_tells_each_port_apart(self) -> None:
        why_not = fcp_sandbox.can_run() or (not shutil.which("strace") and "needs strace (Debian package strace)")
        if why_not:
            expected.cannot_run(self, why_not)
        for user in ["root", "nobody"] if os.geteuid() == 0 else ["you"]:
            with self.subTest(user):
                result = fcp_sandbox.run(self.check, self.sim, PORTS, ["--all"],
                                         user=None if user in ("root", "you") else user, trace=True)
                self.assertEqual(check(result, user, self.verdict_words), [])

    def test_no_file_process_or_name_hangs_follows_or_reaches_the_terminal(self) -> None:
        why_not = fcp_sandbox.can_run() or (not shutil.which("strace") and "needs strace (Debian package strace)")
        if why_not:
            expected.cannot_run(self, why_not)
        if os.geteuid() != 0:
            self.skipTest("a lock file and a holder made by another user need root")
        for user in ["root", "nobody"]:
            with self.subTest(user):
                result = fcp_sandbox.run(self.check, self.sim, HOSTILE_PORTS, user=None if user == "root" else user,
                                         trace=True, around=HOSTILE, timeout=20)
                self.assertEqual(check_hostile(result, user), [])

    def test_json_follows_the_manual_pages_schema_and_agrees_with_the_text(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        around = HOSTILE if os.geteuid() == 0 else None
        for user in ["root", "nobody"] if os.geteuid() == 0 else ["you"]:
            with self.subTest(user):
                as_user = None if user in ("root", "you") else user
                text = fcp_sandbox.run(self.check, self.sim, HOSTILE_PORTS, user=as_user, around=around)
                document = fcp_sandbox.run(self.check, self.sim, HOSTILE_PORTS, ["--json"], user=as_user,
                                           around=around)
                self.assertEqual(document.status, text.status)
                parsed = json.loads(document.stdout)
                self.assertEqual(json_schema.problems(parsed, self.schema), [])
                self.assertEqual({port["index"]: port["verdict"] for port in parsed["ports"]},
                                 verdicts(text.stdout, self.verdict_words))
                self.assertEqual(parsed["exit_status"], text.status)
                self.assertTrue(document.stdout.isascii())

    def test_a_document_that_breaks_the_schemas_promise_does_not_follow_it(self) -> None:
        """The schema holds what readers depend on: the keys, their types, the codes, the nine ports."""
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        document = json.loads(fcp_sandbox.run(self.check, self.sim, PORTS, ["--json"]).stdout)
        self.assertEqual(json_schema.problems(document, self.schema), [])
        # name, the change to the check's own document
        rows = [
            ("another format's $schema", lambda broken: broken.update({"$schema": "urn:find-can-port-check:report:1"})),
            ("a key the schema lacks", lambda broken: broken.update({"ports_found": 0})),
            ("a key left out", lambda broken: broken.pop("summary")),
            ("a port's index as text", lambda broken: broken["ports"][0].update({"index": "0"})),
            ("a port past ttyS8", lambda broken: broken["ports"][0].update({"index": 9})),
            ("eight ports", lambda broken: broken["ports"].pop()),
            ("a verdict that is no code", lambda broken: broken["ports"][0].update({"verdict": "maybe"})),
            ("true for an exit status", lambda broken: broken.update({"exit_status": True})),
            ("a reason's weight that is no code", lambda broken: broken["ports"][0]["reasons"][0].update(
                {"weight": "strong"})),
        ]
        for name, change in rows:
            with self.subTest(name):
                broken = json.loads(json.dumps(document))
                change(broken)
                self.assertNotEqual(json_schema.problems(broken, self.schema), [])

    def test_a_login_prompt_on_a_port_makes_a_scan_unsafe(self) -> None:
        """The gate (--safe-to-scan), the report's first line and the JSON's scan, for each made machine: one
        judgement, so they agree on every row; never "safe" where what decides it could not be read."""
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        if os.geteuid() != 0:
            self.skipTest("a /run, /etc/systemd and /proc of the sandbox's own need root")
        # The simulator holds its port too.
        held = (r"a login prompt runs on /dev/ttyS1, and the query would be its input \(held by "
                r"(adapter-sim \(pid \d+\), )?agetty \(pid \d+\)\)")
        recorded = r"a login prompt or a session is on /dev/ttyS%d \(pid \d+, as /run/utmp records it\)"
        enabled = r"a login prompt is enabled on /dev/ttyS1 \(serial-getty@ttyS1\.service\)"
        unread = r"cannot tell whether a scan is safe: %s could not be read.*"
        wants = "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"
        Around = fcp_sandbox.Surroundings
        # name, surroundings, user, the gate's status and lines, the JSON's hazards, its unreadable codes
        rows = [
            ("nothing on the ports", None, None, 0, [], [], []),
            ("a getty's and a session's login records", Around(utmp=((6, "ttyS1"), (7, "ttyS5"))), None,
             3, [recorded % 1, recorded % 5], [{"port": 1, "hazard": "login"}, {"port": 5, "hazard": "login"}], []),
            ("an ended session's record", Around(utmp=((8, "ttyS1"),)), None, 0, [], [], []),
            # No login record, no unit (busybox, inittab, musl): seen by the walk through the processes.
            ("agetty holds /dev/ttyS1", Around(holder=("agetty", "/dev/ttyS1")), None, 3, [held],
             [{"port": 1, "hazard": "getty"}], []),
            # systemd starts the getty by the link's name, whatever it points to.
            ("an enable link to a file that is gone", Around(units={wants: "link:/nowhere"}), None, 3, [enabled],
             [{"port": 1, "hazard": "getty_enabled"}], []),
            ("an enable link that is a loop", Around(units={wants: "link:serial-getty@ttyS1.service"}), None, 3,
             [enabled], [{"port": 1, "hazard": "getty_enabled"}], []),
            ("an enable link in /run's generator folder",
             Around(units={"/run/systemd/generator/getty.target.wants/serial-getty@ttyS1.service": "link:/x"}),
             None, 3, [enabled], [{"port": 1, "hazard": "getty_enabled"}], []),
            # systemctl mask leaves the enable link in place.
            ("a masked unit", Around(units={wants: "link:/lib/systemd/system/serial-getty@.service",
                                            "/etc/systemd/system/serial-getty@ttyS1.service": "link:/dev/null"}),
             None, 0, [], [], []),
            ("a masked template", Around(units={wants: "link:/nowhere",
                                                "/etc/systemd/system/serial-getty@.service": "link:/dev/null"}),
             None, 0, [], [], []),
            ("an enable link to /dev/null", Around(units={wants: "link:/dev/null"}), None, 0, [], [], []),
            ("/proc not mounted", Around(proc="unmounted", utmp=((8, "ttyS1"),)), None, 4,
             [unread % r"the kernel's consoles \(/proc/consoles\)",
              unread % r"the processes that may hold a port \(/proc\)"], [], ["/proc/consoles", "/proc"]),
            # Where `mount -t proc hidepid=2 /proc` puts it, it is the mount's source, not an option.
            ("hidepid=2 as a proc mount's source", Around(proc="hidepid=2"), None, 0, [], [], []),
            ("hidepid=2, root sees every process", Around(proc="-o hidepid=2"), None, 0, [], [], []),
            # can_port "none": a /run of the sandbox's own, with no /run/utmp either.
            ("hidepid=2 hides root's gettys from nobody, no /run/utmp", Around(proc="-o hidepid=2", can_port="none"),
             "nobody", 4,
             [unread % r"the processes that may hold a port \(/proc\)",
              unread % r"the login records \(/run/utmp\)"], [], ["/proc", "/run/utmp"]),
            ("hidepid=2 hides root's gettys from nobody, /run/utmp read",
             Around(proc="-o hidepid=2", utmp=((8, "ttyS1"),)), "nobody", 0, [], [], []),
        ]
        ports = {1: Port("adapter"), 5: Port("silent")}
        first_lines = {0: "scan: safe here: no console and no login prompt on /dev/ttyS0 to /dev/ttyS8" + unopened(ports),
                       3: "scan: not safe here, so find-can-port-path will not scan (--force makes it):",
                       4: "scan: cannot tell whether a scan is safe here, so find-can-port-path will not scan "
                          "(--force makes it):"}
        with open(self.check, "rb") as binary:
            sanitized = b"__asan_init" in binary.read()
        for name, around, user, status, lines, hazards, unreadable in rows:
            with self.subTest(name):
                if sanitized and around is not None and around.proc == "unmounted":
                    # The sanitizers' runtime reads its options and threads from /proc, and ends the
                    # program where there is none.
                    self.skipTest("a sanitizer build cannot run without /proc")
                gate = fcp_sandbox.run(self.check, self.sim, ports, ["--safe-to-scan"], around=around, user=user)
                self.assertEqual(gate.status, status, gate.stdout + gate.stderr)
                self.assertEqual(len(gate.stdout.splitlines()), len(lines), gate.stdout)
                for line, pattern in zip(gate.stdout.splitlines(), lines):
                    self.assertRegex(line, "^%s$" % pattern)
                text = fcp_sandbox.run(self.check, self.sim, ports, around=around, user=user)
                report = text.stdout.splitlines()
                self.assertEqual(report[0], first_lines[status])
                # The gate and the report cannot disagree: the same lines under the first.
                self.assertEqual(any_pid(report[1:1 + len(lines)]),
                                 any_pid(["    - " + line for line in gate.stdout.splitlines()]))
                self.assertFalse(report[1 + len(lines)].startswith("    - "), text.stdout)
                # The note only where hidepid hides something from the caller.
                self.assertEqual("hidepid" in text.stdout, user is not None and "hidepid" in (around.proc or ""))
                document = json.loads(fcp_sandbox.run(self.check, self.sim, ports, ["--json"], around=around,
                                                      user=user).stdout)
                self.assertEqual(document["scan"]["safe"], status == 0)
                self.assertEqual(document["scan"]["hazards"], hazards)
                self.assertEqual(document["scan"]["known"], status != 4)
                self.assertEqual([item["code"] for item in document["scan"]["unreadable"]], unreadable)
                self.assertEqual(document["exit_status"], text.status)
                ttys1 = document["ports"][1]["facts"]
                self.assertEqual(ttys1["getty_enabled"], {"port": 1, "hazard": "getty_enabled"} in hazards)
                self.assertEqual(ttys1["getty_masked"], name.startswith(("a masked", "an enable link to /dev/null")))
                self.assertEqual(ttys1["getty_link"] is not None, ttys1["getty_enabled"])
                # Both ports may carry the adapter (ptys), so the report's status is the gate's.
                self.assertEqual(text.status, status)
                for result in (gate, text):
                    self.assertEqual([index for index, port in result.ports.items() if port.received], [])

    def test_the_command_line_follows_the_packages_convention(self) -> None:
        usage = "usage: find-can-port-check [--all] [--json | --prometheus | --safe-to-scan]"
        error = "find-can-port-check: "
        # Refused before the check looks at anything: the arguments, the status, stderr's first two lines.
        refused = [
            (["--bogus"], error + "unrecognized option '--bogus'"),
            (["--bogus=1"], error + "unrecognized option '--bogus=1'"),
            (["-x"], error + "unrecognized option '-x'"),
            (["--\x1b[2J"], error + "unrecognized option '--\\x1b[2J'"),  # escaped, never raw
            (["--json=x"], error + "option '--json' doesn't allow an argument"),
            (["--help=x"], error + "option '--help' doesn't allow an argument"),
            (["x"], error + "unexpected argument 'x'"),
            (["--json", "--json"], error + "option '--json' given twice"),
            (["--all", "--json", "--all"], error + "option '--all' given twice"),
            (["--js"], error + "unrecognized option '--js'"),  # whole names only, as in every command
            (["--prom", "--all"], error + "unrecognized option '--prom'"),
            (["--json", "--", "--all"], error + "unexpected argument '--all'"),
            (["--json", "--prometheus"], error + "options '--json' and '--prometheus' cannot be combined"),
            (["--prometheus", "--safe-to-scan"],
             error + "options '--prometheus' and '--safe-to-scan' cannot be combined"),
            (["--safe-to-scan", "--json"], error + "options '--safe-to-scan' and '--json' cannot be combined"),
            (["--all", "--safe-to-scan"], error + "options '--all' and '--safe-to-scan' cannot be combined"),
        ]
        for args, message in refused:
            with self.subTest(args):
                done = subprocess.run([self.check, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual((done.returncode, done.stdout, done.stderr.splitlines()[:2]), (2, "", [message, usage]))
        for args in (["-h"], ["--help"], ["--help", "--bogus"]):
            with self.subTest(args):
                done = subprocess.run([self.check, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual((done.returncode, done.stderr, done.stdout.splitlines()[0]), (0, "", usage))
                statuses = re.findall(r"^  ([0-9])  ", done.stdout, re.MULTILINE)
                self.assertEqual(statuses, ["0", "1", "2", "3", "4"], done.stdout)
        done = subprocess.run([self.check, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^find-can-port-check [0-9]+\.[0-9]+\.[0-9]+\n$")

        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        # Run on ports of which none can carry the adapter (a regular file at /dev/ttyS4, no other): the
        # status, stdout's first line.
        none_can = {4: Node("file")}
        runs = [
            ([], 1, r"scan: safe here"),
            (["--"], 1, r"scan: safe here"),
            (["--all", "--"], 1, r"scan: safe here"),
            (["--json", "--all"], 1, r"\{"),  # the document has every port already
            (["--all", "--json"], 1, r"\{"),
            (["--prometheus"], 0, r"# HELP find_can_port_check_info "),  # written: the answer is in the metrics
            (["--prometheus", "--all"], 0, r"# HELP find_can_port_check_info "),
            (["--safe-to-scan"], 0, r"$"),
        ]
        for args, status, first in runs:
            with self.subTest(args):
                result = fcp_sandbox.run(self.check, self.sim, none_can, args)
                self.assertEqual((result.status, result.stderr), (status, ""))
                self.assertRegex((result.stdout.splitlines() or [""])[0], "^" + first)
        every = json.loads(fcp_sandbox.run(self.check, self.sim, PORTS, ["--json", "--all"]).stdout)
        self.assertEqual(len(every["ports"]), 9)

    def test_the_boots_answer_is_in_the_text_and_the_json(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        if os.geteuid() != 0:
            self.skipTest("a /run of the sandbox's own needs root")
        found = "boot: the scan at boot found the adapter on /dev/ttyS2 (/run/can-port)"
        # name, /run/can-port, the report's boot line, the JSON's boot
        rows = [
            ("the unit's own", "file:/dev/ttyS2\n", found, {"port": "/dev/ttyS2", "index": 2, "trouble": None}),
            ("none", "none", "boot: no scan at boot found the adapter (no /run/can-port)",
             {"port": None, "index": None, "trouble": "missing"}),
            ("a link to the unit's own", "link:/dev/ttyS2\n",
             "boot: no port from the scan at boot: /run/can-port is a symbolic link, not followed",
             {"port": None, "index": None, "trouble": "a symbolic link, not followed"}),
            ("a FIFO", "fifo", "boot: no port from the scan at boot: /run/can-port is not a regular file, not read",
             {"port": None, "index": None, "trouble": "not a regular file, not read"}),
            ("past the ports", "file:/dev/ttyS9\n", "boot: no port from the scan at boot: /run/can-port is malformed",
             {"port": None, "index": None, "trouble": "malformed"}),
            ("escape sequences", "file:/dev/ttyS2\x1b[2J\n",
             "boot: no port from the scan at boot: /run/can-port is malformed",
             {"port": None, "index": None, "trouble": "malformed"}),
        ]
        for name, can_port, line, boot in rows:
            with self.subTest(name):
                around = fcp_sandbox.Surroundings(can_port=can_port)
                text = fcp_sandbox.run(self.check, self.sim, PORTS, around=around)
                # Right under the scan's safety, before the summary.
                self.assertEqual(text.stdout.splitlines()[1], line, text.stdout)
                self.assertTrue(text.stdout.splitlines()[2].startswith("summary: "), text.stdout)
                document = json.loads(fcp_sandbox.run(self.check, self.sim, PORTS, ["--json"], around=around).stdout)
                self.assertEqual(json_schema.problems(document, self.schema), [])
                self.assertEqual((document["format"], document["boot"]), ({"major": 2, "minor": 2}, boot))

    def test_the_next_steps_come_once_in_lines_that_fit(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        if os.geteuid() != 0:
            self.skipTest("a made /proc/consoles needs root")
        # name, ports, surroundings, the answer's first step, how one of the next steps begins
        rows = [
            ("the console on a port", {1: Port("adapter"), 5: Port("silent")}, fcp_sandbox.Surroundings(consoles=(1,)),
             "first step: a console on a scanned port (next step 1 below)",
             r"  1\. find-can-port would write its queries to the system console on /dev/ttyS1"),
            # Here the kernel may have ports, but /dev has no node of one.
            ("no port at all", {}, None, "first step: ", r"  [0-9]+\. no serial port exists here: "),
        ]
        for name, ports, around, first, step in rows:
            with self.subTest(name):
                text = fcp_sandbox.run(self.check, self.sim, ports, around=around).stdout
                lines = text.splitlines()
                self.assertEqual([line for line in lines if line.startswith("first step: ")][0][:len(first)], first)
                steps = lines[lines.index("next steps, most important first:") + 1:]
                self.assertTrue(any(re.match(step, line) for line in steps), text)
                self.assertEqual([line for line in steps if len(line) > 100], [])
                document = json.loads(fcp_sandbox.run(self.check, self.sim, ports, ["--json"], around=around).stdout)
                codes = [step["code"] for step in document["next_steps"]]
                self.assertIn("console" if ports else "no_ports", codes)

    def test_a_report_that_cannot_be_written_is_an_error(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        for stdout, message in [("full", "cannot write the report: No space left on device"),
                                ("closed", "cannot write the report: standard output is closed")]:
            with self.subTest(stdout):
                result = fcp_sandbox.run(self.check, self.sim, {5: Port("adapter")},
                                         around=fcp_sandbox.Surroundings(stdout=stdout))
                self.assertEqual((result.status, result.stderr.strip()), (2, "find-can-port-check: " + message))


def main() -> int:
    CheckScenarios.check, CheckScenarios.sim, CheckScenarios.schema, tables = sys.argv[1:5]
    CheckScenarios.verdict_words = check_tables.load(tables)["VERDICTS"]
    return expected.run_tests(CheckScenarios)


if __name__ == "__main__":
    sys.exit(main())
