#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed examples/can-port against simulated ports, one row per case.

    python3 -m tests.examples_test STAGE ADAPTER_SIM   (from the top of the tree)

STAGE is an install prefix (bin/find-can-port, share/doc/find-can-port/
examples/can-port). Each row runs can-port in the port sandbox with a PATH
that has the installed tool (or not), and says what it must print on
standard output and standard error, and its exit status. The live row runs
can-port 300 times in one sandbox against an adapter that answers each
query: its three scans must find it every time.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import unittest

from tests import expected
from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

LIVE_RUNS = 300


@dataclasses.dataclass
class Row:
    name: str
    ports: dict[int, Port]
    status: int
    stdout: str
    stderr: str  # a line standard error must hold
    tool_in_path: bool = True
    runs: int = 1
    queries: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> queries it received in all


ROWS = [
    Row("only the path on standard output when ttyS0 fails to open", {0: Port("locked"), 1: Port("queued")}, 0,
        "/dev/ttyS1\n", "Error 5 from open: Input/output error"),
    Row("1 after three scans of nine silent ports", {index: Port("silent") for index in range(9)}, 1, "",
        "can-port: no CAN adapter answered in 3 scans of /dev/ttyS0 to /dev/ttyS8 (find-can-port-check tells why)",
        queries={index: 9 for index in range(9)}),
    Row("2 when find-can-port is not in PATH", {0: Port("queued")}, 2, "",
        "can-port: find-can-port is not in PATH (exit status 127)", tool_in_path=False, queries={0: 0}),
    Row("a live adapter on ttyS5 found in each of %d runs" % LIVE_RUNS,
        {**{index: Port("silent") for index in range(5)}, 5: Port("adapter")}, 0, "/dev/ttyS5\n" * LIVE_RUNS, "",
        runs=LIVE_RUNS),
]


def run(row: Row, stage: str, sim: str) -> list[str]:
    examples = os.path.join(stage, "share", "doc", "find-can-port", "examples")
    path = ":".join(([os.path.join(stage, "bin")] if row.tool_in_path else []) + [examples, "/usr/bin", "/bin"])
    script = "PATH=%s; export PATH; for run in $(seq %d); do can-port || exit; done" % (path, row.runs)
    result = fcp_sandbox.run("/bin/sh", sim, row.ports, ["-c", script], timeout=600)
    problems = []
    if result.status != row.status:
        problems.append("exit status %d, want %d" % (result.status, row.status))
    if result.stdout != row.stdout:
        shown = result.stdout if len(result.stdout) < 200 else "%d lines" % result.stdout.count("\n")
        problems.append("stdout %r, want %r" % (shown, row.stdout if len(row.stdout) < 200 else "%d lines" % row.runs))
    lines = result.stderr.splitlines()
    if row.stderr and row.stderr not in lines:
        problems.append("stderr %r, want the line %r" % (lines, row.stderr))
    if not row.stderr and lines:
        problems.append("stderr %r, want nothing" % lines)
    for index, want in row.queries.items():
        got = len(result.ports[index].received) // 5
        if got != want:
            problems.append("ttyS%d received %d queries, want %d" % (index, got, want))
    return problems


class Examples(unittest.TestCase):
    """The table, one subtest a row."""

    stage: str
    sim: str

    def test_rows(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        for row in ROWS:
            with self.subTest(row.name):
                try:
                    problems = run(row, self.stage, self.sim)
                except fcp_sandbox.SandboxError as error:
                    problems = ["sandbox: %s" % error]
                self.assertEqual(problems, [])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("stage")
    parser.add_argument("sim")
    options = parser.parse_args()
    Examples.stage, Examples.sim = os.path.abspath(options.stage), options.sim
    return expected.run_tests(Examples)


if __name__ == "__main__":
    sys.exit(main())
