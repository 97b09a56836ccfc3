#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""How often a live adapter is found, against how late it answers.

    python3 -m bench.detection_rate --sim ADAPTER_SIM [--runs N] [--delays 0,50,...] BINARY...

The scan reads without waiting, so a live adapter is found only if its reply
has arrived by the read of the port's second or third attempt, a few hundred
microseconds after the first query. For each reply delay this runs every
BINARY N times in the sandbox against one simulated adapter on /dev/ttyS0,
alternating the binaries run by run, and prints the share of runs that found
it. A figure to read, not a test: the result depends on the machine.
"""

from __future__ import annotations

import argparse
import os
import sys

from tests.sandbox import fcp_sandbox
from tests.simulator.sim import Port


def measure(binaries: list[str], sim: str, delays: list[int], runs: int) -> dict[int, dict[str, float]]:
    """{delay: {binary: share of runs that found the adapter}}"""
    table = {}
    for delay in delays:
        found = dict.fromkeys(binaries, 0)
        for _ in range(runs):
            for binary in binaries:
                result = fcp_sandbox.run(binary, sim, {0: Port("adapter", delay_us=delay)})
                found[binary] += result.status == 0
        table[delay] = {binary: found[binary] / runs for binary in binaries}
    return table


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sim", required=True)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--delays", default="0,50,100,200,400")
    parser.add_argument("binaries", nargs="+")
    options = parser.parse_args()
    delays = [int(word) for word in options.delays.split(",")]
    table = measure(options.binaries, options.sim, delays, options.runs)
    names = [os.path.basename(binary) for binary in options.binaries]
    print("| reply delay (µs) | " + " | ".join(names) + " |")
    print("|---:|" + "---:|" * len(names))
    for delay, shares in table.items():
        print("| %d | " % delay + " | ".join("%.0f %%" % (100 * shares[b]) for b in options.binaries) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
