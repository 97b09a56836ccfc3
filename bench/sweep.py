# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""How often a live adapter is found on a real serial driver, against how late it answers.

    python3 -m bench.sweep BINARY ADAPTER_SIM LINE_REPORT --cache DIR [--runs N] [--delays 0,100,...]
                           [--base-baud N]

For each reply delay one virtual PC (see tests/vm/vm.py) boots with the adapter
on /dev/ttyS0, a 16550A behind the kernel's 8250 driver, and runs the tool N
times in a row (what a late reply left on the line is read away between
runs); the boots run in parallel. Prints the share of runs that found the
adapter, as a Markdown table. A figure to read, not a test: it depends on
the machine, and under TCG on the emulator's speed. The UART's clock is
raised (--base-baud, the guest's and QEMU's alike) so that the line runs at
2000000 and QEMU's receive timeout is that speed's: the simulated adapter
hears only 2000000, so at the PC's own 115200 it is never found.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import sys

from tests.simulator.sim import Port
from tests.vm import vm

DEFAULT_DELAYS = "0,100,200,300,400,500,600,800,1000,1500"


def found_share(guest: vm.Guest, sim: str, binary: str, line_report: str, delay: int, runs: int,
                base_baud: int) -> float:
    result = vm.boot(guest, sim, binary, line_report, {0: Port("adapter", delay)}, repeat=runs,
                     base_baud={0: base_baud} if base_baud else None)
    return sum(status == 0 for status in result.statuses) / len(result.statuses)


def measure(guest: vm.Guest, sim: str, binary: str, line_report: str, delays: list[int], runs: int,
            base_baud: int = 0) -> dict[int, float]:
    """{delay in µs: share of runs that found the adapter on ttyS0}"""
    # One process a boot, so one boot's simulators never wait for another's.
    with concurrent.futures.ProcessPoolExecutor(max_workers=vm.slot_count()) as pool:
        shares = [pool.submit(found_share, guest, sim, binary, line_report, delay, runs, base_baud) for delay in delays]
        return {delay: share.result() for delay, share in zip(delays, shares)}


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("binary")
    vm.add_arguments(parser)
    parser.add_argument("--runs", type=int, default=100, help="runs of the tool per delay")
    parser.add_argument("--delays", default=DEFAULT_DELAYS, help="reply delays in µs")
    parser.add_argument("--base-baud", type=int, default=2000000, help="ttyS0's clock, 16 times this (default %(default)s)")
    options = parser.parse_args()
    guest = vm.prepare(options.cache)
    accelerator = vm.accelerator(guest)  # found out here once, not in every boot's process
    delays = [int(word) for word in options.delays.split(",")]
    table = measure(guest, options.sim, options.binary, options.line_report, delays, options.runs, options.base_baud)
    print("Emulated 16550A on ttyS0 (QEMU %s%s), %d runs per delay:\n" % (
        accelerator, ", base baud %d" % options.base_baud if options.base_baud else "", options.runs))
    print("| reply delay (µs) | found |")
    print("|---:|---:|")
    for delay, share in table.items():
        print("| %d | %.0f %% |" % (delay, 100 * share))
    return 0


if __name__ == "__main__":
    sys.exit(main())
