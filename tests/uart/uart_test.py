#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port on the kernel's own serial driver, one virtual PC per row.

    python3 -m tests.uart.uart_test BINARY CHECK ADAPTER_SIM LINE_REPORT --cache DIR --check-tables FILE [ROW...]   (from the top)

Each row boots a small PC (see tests/vm/vm.py) whose ttyS0 to ttyS3 are ISA
16550A UARTs and ttyS4 to ttyS9 the ports of two PCI serial cards, with what
adapter-sim plays on each port and the clock each UART runs at. The
simulated adapter hears only a line at 2000000 8N1, as a real one: on a
UART whose clock cannot make 2000000 the driver keeps 9600, and the adapter
hears noise and answers nothing. The rows run on the tables' one runner,
tests/uart/uart_table.py, which says what each row holds. Needs qemu-system-x86 and
Debian's package lists (the kernel and busybox are fetched with apt-get
download into the cache); under CI=true a row that cannot run is a failure.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
import unittest

from tests.lib import expected
from tests.simulator.sim import Port
from tests.uart.uart_table import OFF_BY_A_QUARTER, RAISED, SCANS, Case, raised, run_table
from tests.vm import vm

EVERY_PORT = tuple(range(vm.PORT_COUNT))
ISA_PORTS = (0, 1, 2, 3)

CASES = [
    # The PC's own clocks (base baud 115200): the driver keeps 9600, so the
    # adapter hears the queries as noise and answers none.
    Case("stock clocks: the adapter on ttyS2 (ISA) and ttyS6 (PCI) hears noise at 9600, not found",
         {2: Port("adapter"), 6: Port("adapter")}, None),
    Case("adapter on ttyS0, clock raised", {0: Port("adapter")}, 0, raised(*ISA_PORTS)),
    Case("adapter on ttyS3 (ISA), three silent raised ports before it", {3: Port("adapter")}, 3, raised(*ISA_PORTS),
         divisors={0: 1, 3: 1}),
    Case("adapter on ttyS5 (PCI card), every clock raised", {5: Port("adapter")}, 5, raised(*EVERY_PORT)),
    Case("adapter on ttyS8 (PCI card), the last port scanned", {8: Port("adapter")}, 8, raised(*EVERY_PORT)),
    # Base baud 3000000: asked for 2000000 the driver writes the divisor
    # round(3000000 / 2000000) = 2, so the wire runs at 1500000 while the
    # settings read back 2000000; the adapter hears noise.
    Case("base baud 3000000: termios says 2000000, the wire runs at 1500000, not found", {2: Port("adapter")}, None,
         {2: OFF_BY_A_QUARTER}, divisors={0: 12, 2: 2}),
    Case("a silent raised ttyS0, then the adapter on ttyS1 at the stock clock: not found", {1: Port("adapter")}, None,
         raised(0)),
    Case("an adapter on ttyS1 at base baud 3000000, another on a raised ttyS2: found there",
         {1: Port("adapter"), 2: Port("adapter")}, 2, {1: OFF_BY_A_QUARTER, 2: RAISED}),
    Case("no adapter anywhere", {}, None),
    Case("adapter on ttyS9 is never reached", {9: Port("adapter")}, None, raised(*EVERY_PORT)),
    # The node stands for no chip: the 8250 driver lets the open succeed and
    # fails every later call with EIO, so the tool says nothing and goes on.
    Case("ttyS0 with no UART behind it", {1: Port("adapter")}, 1, raised(1, 2, 3), no_uart=(0,)),
    Case("junk instead of replies before the adapter", {0: Port("junk"), 2: Port("adapter")}, 2, raised(*ISA_PORTS)),
    Case("the query echoed before each reply", {0: Port("echo"), 1: Port("adapter")}, 1, raised(*ISA_PORTS)),
    Case("noise before each reply", {0: Port("noise"), 1: Port("adapter")}, 1, raised(*ISA_PORTS)),
    # A reply sent long before the tool's open, on a line an earlier run
    # left at 2000000 raw: QEMU hands it to the closed UART a byte at a
    # time, as the chip has room, so its first byte sits in the UART and the
    # rest in QEMU. The driver clears the chip at open, so that byte is gone
    # in every run, and what follows can never start with "0x1234": the
    # stale reply is never taken for the adapter, and the scan goes on. The
    # simulator sends it once it sees the line right; two seconds leave it
    # ample time to arrive before the first scan.
    Case("a reply waiting before the port was opened is not taken for the adapter",
         {0: Port("stale"), 2: Port("adapter")}, 2, raised(*ISA_PORTS),
         before="line-report --raw /dev/ttyS0\nsleep 2\n"),
]


class UartCases(unittest.TestCase):
    """The table, one subtest a row; the boots run side by side first."""

    options: argparse.Namespace

    def test_cases(self) -> None:
        guest = vm.guest_for(self, self.options.cache)
        cases = [dataclasses.replace(case, scans=self.options.scans)
                 for case in CASES if not self.options.only or case.name in self.options.only]
        run_table(self, "uart", guest, self.options.sim, self.options.line_report, self.options.check_tables,
                  [(case.name, self.options.binary, self.options.check, case) for case in cases])


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("check", help="find-can-port-check, which each guest runs before the scans")
    vm.add_arguments(parser)
    parser.add_argument("--check-tables", required=True, help="check-tables.json, the check's verdicts and their words")
    parser.add_argument("--scans", type=int, default=SCANS,
                        help="scans a boot (default %(default)s); more, to measure how often a live adapter is found")
    parser.add_argument("only", nargs="*", help="run only the rows of these names")
    UartCases.options = parser.parse_intermixed_args()
    return expected.run_tests(UartCases)


if __name__ == "__main__":
    sys.exit(main())
