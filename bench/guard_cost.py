#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What the safety gate costs find-can-port-path, with thousands of processes.

    python3 -m bench.guard_cost --stage STAGE --sim ADAPTER_SIM [--processes 0,3000] [--runs N]

(from the top of the tree, as root or where user namespaces are allowed).
For each count of processes it starts that many sleeping processes, then
times with hyperfine, inside the port sandbox with nine silent simulated
ports (where the installed find-can-port-check finds a scan safe):
- find-can-port-path, which asks find-can-port-check --safe-to-scan first;
- find-can-port-path --force, which does not;
- find-can-port-check --safe-to-scan alone;
- the stand-in alone, what starting a program costs here;
and, on this machine's own /dev, find-can-port-check --safe-to-scan alone
(here it may well say not safe: it is read-only either way).

find-can-port is replaced by a stand-in that only exits 0 (a copy of
true(1)), so no port is written to and the two wrapper rows differ only by
the gate. The check reads every process's descriptors to find a port's
holders, so its time grows with the processes; each sleeper holds three.
Prints a Markdown table of medians with their interquartile ranges, in ms.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

NINE_SILENT = {index: Port("silent") for index in range(9)}


def start_sleepers(count: int) -> list[subprocess.Popen]:
    sleepers = []
    for _ in range(count):
        sleepers.append(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
    return sleepers


def stop_sleepers(sleepers: list[subprocess.Popen]) -> None:
    for sleeper in sleepers:
        sleeper.kill()
    for sleeper in sleepers:
        sleeper.wait()


def hyperfine(commands: dict[str, str], runs: int, export: str) -> list[str]:
    """The hyperfine command line for `commands` (name -> command, run without a shell)."""
    line = ["hyperfine", "-N", "--warmup", "20", "--runs", str(runs), "--output=pipe", "--ignore-failure",
            "--style", "basic", "--export-json", export]
    for name, command in commands.items():
        line += ["--command-name", name, command]
    return line


def figures(export: str) -> dict[str, tuple[float, float, float, list[int]]]:
    """name -> (median, first quartile, third quartile) in ms, and the exit statuses seen."""
    with open(export) as source:
        results = json.load(source)["results"]
    table = {}
    for result in results:
        times = [1000 * value for value in result["times"]]
        q1, q2, q3 = statistics.quantiles(times, n=4)
        table[result["command"]] = (q2, q1, q3, sorted(set(result["exit_codes"])))
    return table


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--stage", required=True, help="the install prefix: bin/find-can-port-path, bin/find-can-port-check")
    parser.add_argument("--sim", required=True, help="adapter-sim, for the sandbox's silent ports")
    parser.add_argument("--processes", default="0,3000", help="counts of sleeping processes, comma-separated")
    parser.add_argument("--runs", type=int, default=300)
    options = parser.parse_args()
    if not shutil.which("hyperfine"):
        print("guard_cost: hyperfine is not installed (Debian package hyperfine; setup/deps --install bench)",
              file=sys.stderr)
        return 2
    stage = os.path.abspath(options.stage)
    rows = []
    with tempfile.TemporaryDirectory(prefix="fcp-guard-") as work:
        os.chmod(work, 0o755)
        folder = os.path.join(work, "bin")
        os.mkdir(folder)
        for name in ("find-can-port-path", "find-can-port-check"):
            shutil.copy2(os.path.join(stage, "bin", name), folder)
        shutil.copy2(shutil.which("true") or "/bin/true", os.path.join(folder, "find-can-port"))
        wrapper = os.path.join(folder, "find-can-port-path")
        check = os.path.join(folder, "find-can-port-check")
        for count in [int(word) for word in options.processes.split(",")]:
            sleepers = start_sleepers(count)
            try:
                total = len([name for name in os.listdir("/proc") if name.isdigit()])
                inside = os.path.join(work, "inside.json")
                commands = {"find-can-port-path (the gate, then a stand-in scan)": wrapper,
                            "find-can-port-path --force (a stand-in scan)": wrapper + " --force",
                            "find-can-port-check --safe-to-scan": check + " --safe-to-scan",
                            "the stand-in alone (what starting a program costs here)":
                                os.path.join(folder, "find-can-port")}
                # hyperfine reads its commands' input from /dev/null; the
                # sandbox's /dev has none, so a plain file stands for it there.
                script = ": >/dev/null && exec " + " ".join(
                    "'%s'" % word.replace("'", "'\\''") for word in hyperfine(commands, options.runs, inside))
                done = fcp_sandbox.run("/bin/sh", options.sim, NINE_SILENT, ["-c", script], timeout=3600)
                if done.status != 0:
                    print("guard_cost: hyperfine in the sandbox failed: %s" % done.stderr.strip(), file=sys.stderr)
                    return 1
                own = os.path.join(work, "own.json")
                subprocess.run(hyperfine({"find-can-port-check --safe-to-scan, this machine's /dev": check +
                                          " --safe-to-scan"}, options.runs, own), check=True, capture_output=True)
                for name, (median, q1, q3, statuses) in {**figures(inside), **figures(own)}.items():
                    rows.append((count, total, name, median, q1, q3, statuses))
            finally:
                stop_sleepers(sleepers)
    print("| sleeping processes started | processes in all | command | ms, median (IQR) | exit status |")
    print("|---:|---:|---|---:|---|")
    for count, total, name, median, q1, q3, statuses in rows:
        print("| %d | %d | %s | %.2f (%.2f–%.2f) | %s |" % (count, total, name, median, q1, q3,
                                                          ", ".join(map(str, statuses))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
