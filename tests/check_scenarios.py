#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port-check in the port sandbox, under strace: it opens no tty.

    python3 -m tests.check_scenarios CHECK ADAPTER_SIM   (from the top of the tree)

The sandbox's /dev holds simulated ports (pseudo-terminals, so not serial
ports to the check), a regular file, a directory and a port the user may not
open. As root and as nobody, the check must open no /dev/tty* node, tell each
port apart, exit 1 (no port can carry the adapter) and leave every simulated
port without a byte and with its settings.

Then what a local user can do to it: a FIFO and a link to a port as lock
files in the world-writable /run/lock, a lock naming a pid that wraps, a
process named with escape sequences holding a file called /dev/ttyS4, and
names in /etc that are escape sequences. The check must end, open no device
(strace -y shows what each open really reached), follow no link and print
no byte of those names raw. A report that cannot be written (standard output
on /dev/full, or closed) is exit status 2 and a message.
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import unittest

from tests import expected
from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

PORTS = {0: Port("adapter"), 1: Port("file"), 2: Port("dir"), 3: Port("denied"), 5: Port("queued")}
# port -> a reason its entry must give, as root and as nobody
REASONS = {
    0: "- not a serial port: character device 136:",
    1: "- not a serial device: a regular file",
    2: "- not a serial device: a directory",
    4: "- no device node",
    5: "- not a serial port: character device 136:",
}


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
    entries = {text.split(":", 1)[0]: text for text in result.stdout.split("/dev/ttyS")}
    if "held open" in entries.get("4", ""):
        problems.append("as %s a file only called /dev/ttyS4 made a holder: %r" % (user, entries.get("4")))
    for index, lock in LOCKS.items():
        if lock not in entries.get(str(index), ""):
            problems.append("as %s ttyS%d does not say %r: %r" % (user, index, lock, entries.get(str(index))))
    if user == "root" and "\\x1b]0;x\\x07" not in result.stdout:
        problems.append("as root the owner's name is not shown escaped: %r" % result.stdout)
    for index, report in result.ports.items():
        if report.received or report.settings != report.initial:
            problems.append("ttyS%d was written to or set up" % index)
    return problems


def check(result: fcp_sandbox.Result, user: str) -> list[str]:
    problems = []
    ttys = [path for path in result.opened or [] if path.startswith("/dev/tty")]
    if ttys or result.opened is None:
        problems.append("as %s it opened %s" % (user, ttys or "(no trace)"))
    if result.status != 1:
        problems.append("as %s exit status %d, want 1" % (user, result.status))
    entries = result.stdout.split("/dev/ttyS")
    for index, reason in REASONS.items():
        entry = next((text for text in entries if text.startswith("%d:" % index)), "")
        if reason not in entry:
            problems.append("as %s, ttyS%d does not say %r: %r" % (user, index, reason, entry))
    for index, report in result.ports.items():
        if report.received or report.settings != report.initial:
            problems.append("ttyS%d was written to or set up" % index)
    return problems


class CheckScenarios(unittest.TestCase):
    check: str
    sim: str

    def test_opens_no_tty_and_tells_each_port_apart(self) -> None:
        why_not = fcp_sandbox.can_run() or (not shutil.which("strace") and "needs strace (Debian package strace)")
        if why_not:
            expected.cannot_run(self, why_not)
        for user in ["root", "nobody"] if os.geteuid() == 0 else ["you"]:
            with self.subTest(user):
                result = fcp_sandbox.run(self.check, self.sim, PORTS, user=None if user in ("root", "you") else user,
                                         trace=True)
                self.assertEqual(check(result, user), [])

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
    CheckScenarios.check, CheckScenarios.sim = sys.argv[1:3]
    return expected.run_tests(CheckScenarios)


if __name__ == "__main__":
    sys.exit(main())
