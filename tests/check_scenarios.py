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
"""

from __future__ import annotations

import os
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


def main() -> int:
    CheckScenarios.check, CheckScenarios.sim = sys.argv[1:3]
    return expected.run_tests(CheckScenarios)


if __name__ == "__main__":
    sys.exit(main())
