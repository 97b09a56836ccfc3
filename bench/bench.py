#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The scan's whole-process cost against its floor, its peer and a no-op.

    python3 -m bench.bench --tool BIN --floor BIN --noop BIN --peer SCRIPT --sim ADAPTER_SIM
                           [--musl BIN] [--runs N] [--detection-runs N]

With --musl, the static musl build of the tool runs in the same alternation
and gets its own targets (size, start-up against the glibc floor and the
peer, and never slower than the glibc build).

For each scenario, the programs run in turn inside the port sandbox (see
harness.py); then the live detection rate of tool and floor is measured the
same way in the same run (see bench/detection_rate.py). Prints the tables
and whether each target is met, as Markdown.

The tool (and its musl build) must give the scenario's exit status in every
run, and its output once more outside the timing; where it does not, the
benchmark fails, naming the build and the scenario: a fast wrong answer is no
figure. The floor and the peer are references: a wrong answer of theirs is
reported with its rate. The peer's open throws away a reply that was already
waiting (pyserial flushes the input on open), so it must catch the answer to
one of its own queries in its three reads and, on a loaded machine, now and
then does not; the harness has made sure the reply was waiting for each of
them.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys

from bench import detection_rate
from tests.lib.expected import (ATTEMPT_PAUSE_US, ATTEMPTS_PER_PORT, LINE_SPEED, MATCH, NOT_FOUND, PORT_COUNT, QUERY,
                            REPLY_BUFFER_SIZE)
from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port

# The peer's fixed values, the tool's as this tree states them.
PEER_ARGUMENTS = [str(value) for value in (PORT_COUNT, LINE_SPEED, ATTEMPTS_PER_PORT, ATTEMPT_PAUSE_US, QUERY.hex(),
                                           MATCH.decode(), REPLY_BUFFER_SIZE, NOT_FOUND)]

NO_SUCH_FILE = "Error 2 from open: No such file or directory\n"

# name, ports, the exit status and output every program must give
SCENARIOS = [
    ("no ports at all", {}, NOT_FOUND, NO_SUCH_FILE),
    ("reply queued on ttyS0", {0: Port("queued")}, 0, ""),
    ("reply queued on ttyS8", {8: Port("queued")}, 8, NO_SUCH_FILE),
    ("nine silent ports", {index: Port("silent") for index in range(PORT_COUNT)}, NOT_FOUND, ""),
]
TARGET_WALL = 1.05  # tool / floor
TARGET_RSS = 1.5  # tool / floor
TARGET_SYSCALLS = 10  # tool - floor
TARGET_PEER = {"reply queued on ttyS0": 20, "nine silent ports": 5}  # peer / tool
TARGET_DETECTION = 0.15  # |tool - floor|, as a share of runs
TARGET_MUSL_SIZE = 64 * 1024  # bytes
TARGET_MUSL_FLOOR = 0.5  # musl / glibc floor, reply queued on ttyS0
TARGET_MUSL_PEER = 30  # peer / musl, reply queued on ttyS0
TARGET_MUSL_TOOL = 1.0  # musl / glibc tool, every scenario


def quartiles(values: list[float]) -> tuple[float, float, float]:
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return q1, q2, q3


def machine() -> str:
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d CPUs usable, Linux %s" % (model, len(os.sched_getaffinity(0)), platform.release())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("tool", "floor", "noop", "peer", "sim"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--musl", help="the static musl build of the tool")
    parser.add_argument("--musl-noop", help="the no-op built against musl, with --musl")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--detection-runs", type=int, default=100)
    options = parser.parse_args()
    programs = {"tool": [os.path.abspath(options.tool)], "floor": [os.path.abspath(options.floor)],
                "peer": ["/usr/bin/python3", os.path.abspath(options.peer)] + PEER_ARGUMENTS,
                "noop": [os.path.abspath(options.noop)]}
    if options.musl:
        programs["musl"] = [os.path.abspath(options.musl)]
        programs["musl-noop"] = [os.path.abspath(options.musl_noop)]
    answering = [program for program in programs if not program.endswith("noop")]
    musl_rows = []

    met = []
    wrong_answers = []  # of the tool's builds: the run fails
    reference_misses = []  # of the floor and the peer: reported
    print("Machine: %s. %d runs of each program per scenario, alternating.\n" % (machine(), options.runs))
    print("| scenario | tool ms (IQR) | floor ms (IQR) | peer ms (IQR) | no-op ms | tool/floor | peer/tool "
          "| RSS KB tool / floor | syscalls tool / floor |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, ports, status, output in SCENARIOS:
        queued = ["/dev/ttyS%d" % index for index, port in ports.items() if port.kind == "queued"]
        config = {"programs": programs, "runs": options.runs, "traced": ["tool", "floor", "musl"], "queued": queued}
        result = fcp_sandbox.run(sys.executable, options.sim, ports,
                                 ["-m", "bench.harness", json.dumps(config)], timeout=1800)
        if result.status != 0:
            sys.exit("harness failed in %s:\n%s" % (name, result.stderr))
        data = json.loads(result.stdout)
        for program in answering:
            found = wrong_answers if program in ("tool", "musl") else reference_misses
            wrong = [got for got in data[program]["status"] if got != status]
            if wrong:
                found.append("%s, %s: exit status %s in %d of %d runs (%.0f %%), want %d" % (
                    program, name, sorted(set(wrong)), len(wrong), len(data[program]["status"]),
                    100 * len(wrong) / len(data[program]["status"]), status))
            if data[program]["output"] != output:
                found.append("%s, %s: printed %r, want %r" % (program, name, data[program]["output"], output))
        wall = {program: [ns / 1e6 for ns in data[program]["wall_ns"]] for program in programs}
        tool_floor = statistics.median(t / f for t, f in zip(wall["tool"], wall["floor"]))
        peer_tool = statistics.median(p / t for p, t in zip(wall["peer"], wall["tool"]))
        rss = data["tool"]["rss_kb"], data["floor"]["rss_kb"]
        calls = data["tool"]["syscalls"], data["floor"]["syscalls"]

        def cell(program: str) -> str:
            q1, q2, q3 = quartiles(wall[program])
            return "%.3f (%.3f–%.3f)" % (q2, q1, q3)

        print("| %s | %s | %s | %s | %.3f | %.3f | %.1f | %d / %d | %d / %d |" % (
            name, cell("tool"), cell("floor"), cell("peer"), statistics.median(wall["noop"]),
            tool_floor, peer_tool, rss[0], rss[1], calls[0], calls[1]))
        met.append(("%s: tool ≤ %.2f × floor" % (name, TARGET_WALL), tool_floor <= TARGET_WALL))
        met.append(("%s: RSS ≤ %.1f × floor" % (name, TARGET_RSS), rss[0] <= TARGET_RSS * rss[1]))
        met.append(("%s: syscalls ≤ floor + %d" % (name, TARGET_SYSCALLS), calls[0] <= calls[1] + TARGET_SYSCALLS))
        if name in TARGET_PEER:
            met.append(("%s: ≥ %d × faster than the peer" % (name, TARGET_PEER[name]), peer_tool >= TARGET_PEER[name]))
        if options.musl:
            musl = {ratio: statistics.median(m / o for m, o in zip(wall["musl"], wall[other]))
                    for ratio, other in (("tool", "tool"), ("floor", "floor"), ("peer", "peer"))}
            musl_rows.append("| %s | %s | %s | %.3f | %.3f | %.3f | %.1f | %d / %d | %d / %d |" % (
                name, cell("musl"), cell("tool"), statistics.median(wall["musl-noop"]), musl["tool"], musl["floor"],
                1 / musl["peer"],
                data["musl"]["rss_kb"], rss[0], data["musl"]["syscalls"], calls[0]))
            met.append(("%s: musl build ≤ %.1f × the glibc build" % (name, TARGET_MUSL_TOOL),
                        musl["tool"] <= TARGET_MUSL_TOOL))
            if name == "reply queued on ttyS0":
                met.append(("%s: musl build ≤ %.1f × the glibc floor" % (name, TARGET_MUSL_FLOOR),
                            musl["floor"] <= TARGET_MUSL_FLOOR))
                met.append(("%s: musl build ≥ %d × faster than the peer" % (name, TARGET_MUSL_PEER),
                            1 / musl["peer"] >= TARGET_MUSL_PEER))

    if options.musl:
        size = os.path.getsize(options.musl)
        print("\nThe static musl build (%d bytes; the glibc build: %d bytes), in the same alternation:\n"
              % (size, os.path.getsize(options.tool)))
        print("| scenario | musl ms (IQR) | glibc ms (IQR) | musl no-op ms | musl/glibc | musl/glibc floor "
              "| peer/musl | RSS KB musl / glibc | syscalls musl / glibc |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        print("\n".join(musl_rows))
        met.append(("musl build ≤ %d bytes" % TARGET_MUSL_SIZE, size <= TARGET_MUSL_SIZE))

    delays = [0, 50, 100, 200, 400]
    tool, floor = programs["tool"][0], programs["floor"][0]
    table = detection_rate.measure([tool, floor], options.sim, delays, options.detection_runs)
    print("\nLive adapter on ttyS0, %d runs per delay and program, alternating:\n" % options.detection_runs)
    print("| reply delay (µs) | tool found | floor found | difference |")
    print("|---:|---:|---:|---:|")
    for delay in delays:
        difference = table[delay][tool] - table[delay][floor]
        print("| %d | %.0f %% | %.0f %% | %+.0f points |" % (
            delay, 100 * table[delay][tool], 100 * table[delay][floor], 100 * difference))
        met.append(("detection at %d µs within %d points of the floor" % (delay, 100 * TARGET_DETECTION),
                    abs(difference) <= TARGET_DETECTION))

    if reference_misses:
        print("\nReferences that missed (a reference's answer, not the tool's; the reply was waiting for each run):\n")
        for miss in reference_misses:
            print("- " + miss)

    print("\nTargets:\n")
    for what, ok in met:
        print("- %s %s" % ("met:" if ok else "NOT MET:", what))
    if wrong_answers:
        print("\nWRONG ANSWERS: these figures are not valid", file=sys.stderr)
        for wrong in wrong_answers:
            print("bench: wrong answer from " + wrong, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
