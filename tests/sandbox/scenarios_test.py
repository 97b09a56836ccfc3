#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port against simulated ports, one row per scenario.

    python3 -m tests.sandbox.scenarios_test BINARY ADAPTER_SIM [--emulator=QEMU] [ROW...]   (from the top of the tree)

Each row says what stands at each /dev/ttyS<n> of a private /dev, and what
the run must end with: exit status, standard output, what each simulated port
received and the line settings left on it. Replies are queued before the scan
starts wherever the outcome must not depend on timing.

A binary built for another architecture runs under --emulator; the
simulator is always one built for this machine. qemu-user carries no line
speed above 460800 baud through the termios calls, so under it the speed the
tool sets is not checked here (the unit tests check it on the record the
tool hands to tcsetattr, and native runs check it here).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import sys
import unittest
from typing import Optional

from tests.lib import expected
from tests.lib.expected import NOT_FOUND, QUERY
from tests.sandbox import fcp_sandbox
from tests.sandbox.fcp_sandbox import Node
from tests.simulator.sim import Port

ENOENT, EIO, EACCES, EISDIR = 2, 5, 13, 21
# The message carries the C library's own text for the error, so it is that
# of the library the binary was built with (--libc).
STRERROR = {
    "glibc": {ENOENT: "No such file or directory", EIO: "Input/output error", EACCES: "Permission denied",
              EISDIR: "Is a directory"},
    "musl": {ENOENT: "No such file or directory", EIO: "I/O error", EACCES: "Permission denied",
             EISDIR: "Is a directory"},
}

def silent(count: int, more: dict[int, Port]) -> dict[int, Port]:
    """Ports 0 to count-1 silent, then `more`."""
    ports = {index: Port("silent") for index in range(count)}
    ports.update(more)
    return ports


@dataclasses.dataclass
class Row:
    name: str
    ports: dict[int, Port]
    status: int
    error: Optional[int] = None  # the open of ttyS0 fails with this, and the tool says so
    queries: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> queries it must have received
    args: tuple[str, ...] = ()
    user: Optional[str] = None  # run the tool as this unprivileged user
    trace: bool = False  # run it under strace, and check when each port was opened and closed


ROWS = [
    Row("adapter on ttyS0", {0: Port("queued")}, 0, queries={0: 1}),
    Row("adapter on ttyS5 behind five silent ports", silent(5, {5: Port("queued")}), 5,
        queries={0: 3, 1: 3, 2: 3, 3: 3, 4: 3, 5: 1}),
    Row("traced: each port closed before the next is opened", silent(5, {5: Port("queued")}), 5,
        queries={0: 3, 4: 3, 5: 1}, trace=True),
    Row("adapter on ttyS8", silent(8, {8: Port("queued")}), 8, queries={0: 3, 7: 3, 8: 1}),
    Row("adapter only on ttyS9 is never reached", silent(9, {9: Port("queued")}), NOT_FOUND,
        queries={8: 3, 9: 0}, trace=True),
    Row("no ports at all", {}, NOT_FOUND, ENOENT),
    Row("later missing ports print nothing", {0: Port("silent"), 4: Port("queued")}, 4, queries={0: 3, 4: 1}),
    Row("ttyS0 not permitted, adapter further on", {0: Node("denied"), 1: Port("silent"), 2: Node("denied"),
                                                    3: Port("queued")},
        3, EACCES, queries={0: 0, 1: 3, 2: 0, 3: 1}, user="nobody", trace=True),
    Row("directory at ttyS0, then a file and a FIFO", {0: Node("dir"), 1: Node("file"), 2: Node("fifo"),
                                                       3: Port("queued")},
        3, EISDIR, queries={3: 1}),
    Row("ttyS0 that fails to open with EIO (the C library's text)", {0: Port("locked"), 1: Port("queued")}, 1, EIO,
        queries={0: 0, 1: 1}),
    Row("regular file, FIFO and directory among the ports", {0: Port("silent"), 1: Node("file"), 2: Node("fifo"),
                                                             3: Node("dir"), 4: Port("queued")},
        4, queries={0: 3, 4: 1}, trace=True),
    Row("a port flooding junk before the adapter", {0: Port("flood"), 1: Port("queued")}, 1, queries={0: 3, 1: 1}),
    Row("an echoing port before the adapter", {0: Port("echo"), 1: Port("queued")}, 1, queries={0: 3, 1: 1}),
    Row("a capital X reply is not the adapter", {0: Port("capital-x"), 1: Port("queued")}, 1, queries={0: 3}),
    Row("a port that hangs up after the first query", {0: Port("hangup"), 1: Port("queued")}, 1, queries={1: 1}),
    Row("a cooked 9600 baud line ends raw at 2000000", {0: Port("silent", line="cooked"), 1: Port("queued")}, 1,
        queries={0: 3, 1: 1}),
    Row("extra arguments change nothing", {2: Port("queued")}, 2, ENOENT, queries={2: 1},
        args=("--help", "-v", "/dev/ttyS9", "0")),
]


def check_opens(row: Row, events: list[tuple[str, str]], last_reached: int, problems: list[str]) -> None:
    """Each port opened once, in order, one at a time; all but the match closed."""
    want = []
    for index in range(last_reached + 1):
        opens = row.ports.get(index) is not None and row.ports[index].kind not in ("dir", "denied")
        want.append(("open" if opens else "open failed", "ttyS%d" % index))
        if opens and index != row.status:
            want.append(("close", "ttyS%d" % index))
    if events != want:
        problems.append("opens and closes %s, want %s" % (events, want))


def check(row: Row, result: fcp_sandbox.Result, libc: str, check_speed: bool = True) -> list[str]:
    problems = []
    if result.status != row.status:
        problems.append("exit status %d, want %d" % (result.status, row.status))
    stdout = "" if row.error is None else "Error %d from open: %s\n" % (row.error, STRERROR[libc][row.error])
    if result.stdout != stdout:
        problems.append("stdout %r, want %r" % (result.stdout, stdout))
    last_reached = expected.last_reached(row.status)
    if row.trace:
        check_opens(row, result.trace, last_reached, problems)
    for index, report in result.ports.items():
        if row.ports[index].kind == "hangup":
            # It may have taken in more than one query before it hung up.
            if not report.received.startswith(QUERY):
                problems.append("ttyS%d received %s before hanging up" % (index, report.received.hex(" ")))
        elif index in row.queries and report.received != QUERY * row.queries[index]:
            problems.append("ttyS%d received %s, want %d queries" % (
                index, report.received.hex(" "), row.queries[index]))
        if index > last_reached and (report.received or report.settings != report.initial):
            problems.append("ttyS%d is past the scan's end but was used" % index)
        elif index <= last_reached and report.received:
            problems += expected.check_line(index, report.settings, expected.LINE_SPEED if check_speed else None,
                                            before=report.initial)
    return problems


class Scenarios(unittest.TestCase):
    """The table, one subtest a row."""

    options: argparse.Namespace

    def test_rows(self) -> None:
        options = self.options
        if not options.sim:
            self.fail("no adapter-sim for this machine; a cross build needs -DFCP_HOST_ADAPTER_SIM=PATH")
        emulator = options.emulator or None
        if emulator:
            print("\nscenarios: the tool runs under %s; line speeds are not checked (qemu-user cannot carry them)"
                  % emulator)
        why_not = fcp_sandbox.can_run()
        for row in ROWS:
            if options.only and row.name not in options.only:
                continue
            with self.subTest(row.name):
                reason = why_not or (row.user and os.geteuid() != 0 and "needs root, to run the tool as " + row.user) or (
                    row.trace and not shutil.which("strace") and "needs strace (Debian package strace)")
                if reason:
                    expected.cannot_run(self, reason)
                try:
                    result = fcp_sandbox.run(options.binary, options.sim, row.ports, row.args, row.user,
                                             trace=row.trace, emulator=emulator)
                    problems = check(row, result, options.libc, check_speed=not emulator)
                except fcp_sandbox.SandboxError as error:
                    problems = ["sandbox: %s" % error]
                self.assertEqual(problems, [])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("sim")
    parser.add_argument("--emulator", default="", help="runs a binary built for another architecture")
    parser.add_argument("--libc", choices=sorted(STRERROR), default="glibc", help="the C library of the binary")
    parser.add_argument("only", nargs="*", help="run only the rows of these names")
    Scenarios.options = parser.parse_intermixed_args()
    return expected.run_tests(Scenarios)


if __name__ == "__main__":
    sys.exit(main())
