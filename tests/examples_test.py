#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port-path against simulated ports, one row per case.

    python3 -m tests.examples_test STAGE ADAPTER_SIM   (from the top of the tree)

STAGE is an install prefix (bin/find-can-port, bin/find-can-port-path).
Each row runs find-can-port-path in the port sandbox, under dash and under
bash, with a PATH that has the installed tool, a stand-in for it (a file
without its run bit, a script whose interpreter is missing, one killed by a
signal, one with a status the tool never gives), or no tool at all, and
says what it must print on standard output and standard error, and its
exit status; one runs it with standard error closed. The live row runs it 300 times in one sandbox against an
adapter that answers each query: its three scans must find it every time.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import tempfile
import unittest

from tests import expected
from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

LIVE_RUNS = 300
SHELLS = ("/bin/dash", "/bin/bash")
SILENT = {index: Port("silent") for index in range(9)}
USAGE = "usage: find-can-port-path [SCANS], SCANS a whole number from 1 to 1000"
NONE_IN_3 = ("find-can-port-path: no CAN adapter answered in 3 scans of /dev/ttyS0 to /dev/ttyS8"
             " (find-can-port-check tells why)")
NONE_IN_1 = ("find-can-port-path: no CAN adapter answered in 1 scan of /dev/ttyS0 to /dev/ttyS8"
             " (find-can-port-check tells why)")


@dataclasses.dataclass
class Row:
    name: str
    ports: dict[int, Port]
    status: int
    stdout: str
    stderr: str  # a line standard error must hold ({tool}: the stand-in's path)
    args: tuple[str, ...] = ()
    stand_in: tuple[int, str] | None = None  # the mode and text of a find-can-port in PATH instead of the tool's
    tool_in_path: bool = True
    runs: int = 1
    shells: tuple[str, ...] = SHELLS
    stderr_closed: bool = False  # run with standard error closed, as at a boot with no console
    queries: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> queries it received in all


BAD_SCANS = ("0", "-1", "+3", "03", " 3", "3 ", "3x", "0x10", "1e3", "", "1001", "99999999999999999999", "\u0663")

ROWS = [
    Row("only the path on standard output when ttyS0 fails to open", {0: Port("locked"), 1: Port("queued")}, 0,
        "/dev/ttyS1\n", "Error 5 from open: Input/output error"),
    Row("1 after three scans of nine silent ports", SILENT, 1, "", NONE_IN_3,
        queries={index: 9 for index in range(9)}),
    Row("1 after one scan, said in the singular", SILENT, 1, "", NONE_IN_1, args=("1",),
        queries={index: 3 for index in range(9)}),
    Row("the right path with standard error closed (not the shell's 2 from a failed redirection)",
        {0: Port("locked"), **{index: Port("silent") for index in range(1, 5)}, 5: Port("queued")}, 0,
        "/dev/ttyS5\n", "", stderr_closed=True),
    Row("1000 scans is the most it takes", {0: Port("queued")}, 0, "/dev/ttyS0\n", "", args=("1000",)),
    *[Row("2 and no scan for SCANS %r" % scans, {0: Port("queued")}, 2, "", USAGE, args=(scans,), queries={0: 0})
      for scans in BAD_SCANS],
    Row("2 and no scan for two arguments", {0: Port("queued")}, 2, "", USAGE, args=("3", "3"), queries={0: 0}),
    Row("2 when find-can-port is not in PATH (127 from either shell)", {0: Port("queued")}, 2, "",
        "find-can-port-path: find-can-port is not in PATH", tool_in_path=False, queries={0: 0}),
    Row("2 when find-can-port has no run bit (dash says 127, bash 126)", {0: Port("queued")}, 2, "",
        "find-can-port-path: {tool} cannot be run: it is not executable", stand_in=(0o644, "#!/bin/sh\nexit 0\n"),
        queries={0: 0}),
    Row("2 when find-can-port's interpreter is missing", {0: Port("queued")}, 2, "",
        "find-can-port-path: {tool} cannot be run (exit status 127)",
        stand_in=(0o755, "#!/nonexistent/interpreter\n"), queries={0: 0}),
    Row("2 when find-can-port is killed", {0: Port("queued")}, 2, "",
        "find-can-port-path: find-can-port was killed by signal 9", stand_in=(0o755, "#!/bin/sh\nkill -9 $$\n")),
    Row("2 for a status find-can-port never gives", {0: Port("queued")}, 2, "",
        "find-can-port-path: find-can-port ended with exit status 42", stand_in=(0o755, "#!/bin/sh\nexit 42\n")),
    Row("a live adapter on ttyS5 found in each of %d runs" % LIVE_RUNS,
        {**{index: Port("silent") for index in range(5)}, 5: Port("adapter")}, 0, "/dev/ttyS5\n" * LIVE_RUNS, "",
        runs=LIVE_RUNS, shells=("/bin/dash",)),
]


def shell_quote(word: str) -> str:
    return "'" + word.replace("'", "'\\''") + "'"


def run(row: Row, shell: str, stage: str, sim: str, work: str) -> list[str]:
    folders = []
    tool = ""
    if row.stand_in:
        mode, text = row.stand_in
        tool = os.path.join(work, "find-can-port")
        with open(tool, "w") as out:
            out.write(text)
        os.chmod(tool, mode)
        folders.append(work)
    elif row.tool_in_path:
        folders.append(os.path.join(stage, "bin"))
    path = ":".join(folders + ["/usr/bin", "/bin"])
    command = "%s %s%s" % (shell_quote(os.path.join(stage, "bin", "find-can-port-path")),
                           " ".join(shell_quote(arg) for arg in row.args), " 2>&-" if row.stderr_closed else "")
    script = "PATH=%s; export PATH; for run in $(seq %d); do %s %s || exit; done" % (path, row.runs, shell, command)
    result = fcp_sandbox.run(shell, sim, row.ports, ["-c", script], timeout=600)
    problems = []
    if result.status != row.status:
        problems.append("exit status %d, want %d" % (result.status, row.status))
    if result.stdout != row.stdout:
        shown = result.stdout if len(result.stdout) < 200 else "%d lines" % result.stdout.count("\n")
        problems.append("stdout %r, want %r" % (shown, row.stdout if len(row.stdout) < 200 else "%d lines" % row.runs))
    lines = result.stderr.splitlines()
    want = row.stderr.replace("{tool}", tool)
    if want and want not in lines:
        problems.append("stderr %r, want the line %r" % (lines, want))
    if not want and lines:
        problems.append("stderr %r, want nothing" % lines)
    for index, count in row.queries.items():
        got = len(result.ports[index].received) // 5
        if got != count:
            problems.append("ttyS%d received %d queries, want %d" % (index, got, count))
    return problems


class Examples(unittest.TestCase):
    """The table, one subtest a row and shell."""

    stage: str
    sim: str

    def test_rows(self) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)
        for row in ROWS:
            for shell in row.shells:
                with self.subTest("%s (%s)" % (row.name, os.path.basename(shell))):
                    with tempfile.TemporaryDirectory(prefix="fcp-path-") as work:
                        try:
                            problems = run(row, shell, self.stage, self.sim, work)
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
