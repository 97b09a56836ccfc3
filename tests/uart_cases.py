#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port on the kernel's own serial driver, one virtual PC per case.

    python3 -m tests.uart_cases BINARY ADAPTER_SIM LINE_REPORT --cache DIR [CASE...]   (from the top of the tree)

Each case boots a small PC (see tests/vm/vm.py) whose ttyS0 to ttyS3 are ISA
16550A UARTs and ttyS4 to ttyS9 the ports of two PCI serial cards, with what
adapter-sim plays on each port, and says before the run every outcome it
accepts: the exit status, and for each the queries each port received; the
tool prints nothing, and every port the scan reached is left 8N1 raw at the
speed the driver kept. The boots run in parallel, as many as the process
has CPUs. Needs qemu-system-x86 and Debian's package lists (the kernel and
busybox are fetched with apt-get download into the cache); under CI=true a
case that cannot run is a failure.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import shutil
import sys
import termios
import time
import unittest
from typing import Optional, Union

from tests import expected
from tests.expected import QUERY
from tests.simulator.sim import Port
from tests.vm import vm

# The 8250 driver refuses 2000000 baud on a UART whose base baud is 115200
# and keeps the speed the port had: the serial ports' default.
DRIVER_KEPT_SPEED = 9600

Queries = Union[int, tuple[int, int]]  # exactly, or from-to where the match depends on timing
Outcome = dict[int, Queries]  # port -> the queries it must have received


@dataclasses.dataclass
class Case:
    """A boot, and every outcome it accepts: exit status -> the queries each port must have received.

    The read does not wait, so a live adapter is found only when its reply is
    back by the port's third read; under TCG the round trip through QEMU and
    the host's socket now and then takes longer, even with no delay at the
    adapter. That is the tool's specified behaviour, not a fault, so a row
    with a live adapter accepts, besides the adapter's port, the scan that
    found nothing (100) it then is. The table counts those runs and fails
    only if the adapter was found in none of the rows where it answered.
    """

    name: str
    ports: dict[int, Port]
    outcomes: dict[int, Outcome]
    no_uart: tuple[int, ...] = ()  # ISA ports with no UART behind their device node
    # port -> bytes it may have sent back ahead of its queries: the echo, by a
    # line still cooked, of part of a reply that reached the UART between the
    # tool's open and its first setup
    echoed: dict[int, bytes] = dataclasses.field(default_factory=dict)
    # port -> its UART's base baud (uartclk / 16), raised before the tool runs
    base_baud: dict[int, int] = dataclasses.field(default_factory=dict)
    # port -> the divisor its latch must hold after the run (ISA ports)
    divisors: dict[int, int] = dataclasses.field(default_factory=dict)

    def speed(self, index: int) -> int:
        """What a port the scan set up is left at: 2000000 where its clock allows it, else what the driver kept."""
        base_baud = self.base_baud.get(index, vm.DEFAULT_BASE_BAUD)
        return expected.LINE_SPEED if base_baud * 101 >= expected.LINE_SPEED * 100 else DRIVER_KEPT_SPEED


def silent_before(index: int) -> Outcome:
    """Every port before `index` answered nothing and got its three queries."""
    return {port: 3 for port in range(index)}


def not_found(start: int = 0, ports: int = vm.PORT_COUNT) -> Outcome:
    """The scan from `start` on found nothing: every port it reached that the machine has got three queries,
    and a ttyS9 was never reached."""
    return {**{port: 3 for port in range(start, min(ports, 9))}, **({9: 0} if ports > 9 else {})}


NOT_FOUND = not_found()  # the PC's whole scan, and ttyS9 never reached


def live(index: int, before: Optional[Outcome] = None, ports: int = vm.PORT_COUNT) -> dict[int, Outcome]:
    """A live adapter on `index`: found after one to three queries, or answered too late and not found."""
    before = silent_before(index) if before is None else before
    return {index: {**before, index: (1, 3)}, 100: {**before, **not_found(index, ports)}}


CASES = [
    Case("adapter on ttyS0 (ISA)", {0: Port("adapter")}, live(0)),
    Case("adapter on ttyS3 (ISA), three silent ports before it", {3: Port("adapter")}, live(3)),
    Case("adapter on ttyS5 (PCI card)", {5: Port("adapter")}, live(5)),
    Case("adapter on ttyS8 (PCI card), the last port scanned", {8: Port("adapter")}, live(8)),
    Case("no adapter anywhere", {}, {100: NOT_FOUND}),
    Case("adapter on ttyS9 is never reached", {9: Port("adapter")}, {100: NOT_FOUND}),
    # The node stands for no chip: the 8250 driver lets the open succeed and
    # fails every later call with EIO, so the tool says nothing and goes on.
    Case("ttyS0 with no UART behind it", {1: Port("adapter")}, live(1, {}), no_uart=(0,)),
    Case("junk instead of replies before the adapter", {0: Port("junk"), 2: Port("adapter")}, live(2)),
    Case("the query echoed before each reply", {0: Port("echo"), 1: Port("adapter")}, live(1)),
    Case("noise before each reply", {0: Port("noise"), 1: Port("adapter")}, live(1)),
    # A reply sent long before the open ("stale": sent as soon as QEMU
    # connects, and no answer to any query): QEMU hands it to the UART a byte at
    # a time, as the chip has room, so its first byte sits in the UART and
    # the rest in QEMU. The driver clears the chip at open, so that byte is
    # gone in every run, and what follows can never start with "0x1234": the
    # stale reply is never taken for the adapter, and the scan goes on. The
    # rest comes in after the open, how much of it before the tool's first
    # setup depends on the guest's speed; the line is still cooked then, so
    # that part is echoed back ahead of the queries.
    Case("a reply waiting before the port was opened is not taken for the adapter",
         {0: Port("stale"), 2: Port("adapter")}, live(2), echoed={0: b"0x1234\r\n"}),
    # Clocks as on UARTs made for such speeds: the driver now takes 2000000,
    # and every port the scan reached is left at 2000000 in and out. QEMU's
    # own base baud is raised with the guest's on the ISA ports, so its
    # receive timeout is that of the real speed.
    Case("clocks raised to 2000000: every port left at 2000000, adapter on ttyS3", {3: Port("adapter")}, live(3),
         base_baud={index: 2000000 for index in range(9)}, divisors={0: 1, 3: 1}),
    # Base baud 3000000: asked for 2000000 the driver writes the divisor
    # round(3000000 / 2000000) = 2, so the wire runs at 1500000, while the
    # settings read back 2000000. The emulated UART passes the bytes at any
    # divisor, so the adapter is still found there; a real one would not be.
    Case("base baud 3000000: termios says 2000000, the divisor latch holds 2 (1500000)", {2: Port("adapter")},
         live(2), base_baud={2: 3000000}, divisors={0: 12, 2: 2}),
]


def check(case: Case, result: vm.Result) -> list[str]:
    problems = []
    if result.status not in case.outcomes:
        return ["exit status %d, want one of %s" % (result.status, sorted(case.outcomes))]
    if result.stdout:
        problems.append("printed %r, want nothing" % result.stdout)
    for index, want in case.outcomes[result.status].items():
        got = result.received.get(index, b"")
        if index == 0 and result.machine.board_uart:
            got = got[got.find(QUERY):] if QUERY in got else b""  # the board's firmware printed its banner first
        low, high = want if isinstance(want, tuple) else (want, want)
        count = 0
        while got.endswith(QUERY * (count + 1)):
            count += 1
        echo = got[:len(got) - count * len(QUERY)]
        if echo and echo not in case.echoed.get(index, b""):
            problems.append("ttyS%d received %s ahead of its queries" % (index, echo.hex(" ")))
        if not low <= count <= high:
            problems.append("ttyS%d received %s, want %s queries" % (
                index, got.hex(" ") or "nothing", "%d to %d" % want if isinstance(want, tuple) else want))
    last_reached = expected.last_reached(result.status)
    for index in range(result.machine.port_count):
        if index in case.no_uart:
            error = result.open_errors.get(index, "")
            if not error.startswith("tcgetattr-error=5 "):
                problems.append("ttyS%d without a UART: %r, want tcgetattr to fail with EIO" % (index, error))
        elif index not in result.settings:
            problems.append("ttyS%d could not be read back: %s" % (index, result.open_errors.get(index)))
        elif index <= last_reached:
            problems += expected.check_line(index, result.settings[index], speed=case.speed(index))
        elif not result.settings[index]["lflag"] & termios.ICANON:
            problems.append("ttyS%d is past the scan's end but was set up" % index)
    divisors = {int(words[1][len("/dev/ttyS"):]): int(words[2])
                for words in (line.split() for line in result.lines if line.startswith("divisor "))}
    for index, want in case.divisors.items():
        if divisors.get(index) != want:
            problems.append("ttyS%d's divisor latch holds %s, want %d" % (index, divisors.get(index), want))
    return problems


def live_port(case: Case) -> Optional[int]:
    """The port of the row's live adapter within the scan, if it has one."""
    found = [status for status in case.outcomes if status != 100]
    return found[0] if found else None


@dataclasses.dataclass
class Run:
    problems: list[str]
    status: Optional[int]  # None where the guest did not report
    boots: int
    detail: str


def run(guest: vm.Guest, sim: str, binary: str, line_report: str, case: Case) -> Run:
    """One case's boot: what is wrong with it, how it ended, and what it took and kept."""
    try:
        after = "".join("line-report --divisor /dev/ttyS%d | sed 's/^/@@/'\n" % index for index in sorted(case.divisors))
        result = vm.boot(guest, sim, binary, line_report, case.ports, case.no_uart, after=after,
                         base_baud=case.base_baud)
    except vm.DidNotStart as error:
        return Run(["virtual machine, booted twice: %s" % error], None, 2, "")
    except vm.VmError as error:
        return Run(["virtual machine: %s" % error], None, 1, "")
    last_reached = expected.last_reached(result.status)
    kept = sorted({(line["ispeed"], line["ospeed"]) for index, line in result.settings.items() if index <= last_reached})
    divisors = [line for line in result.lines if line.startswith("divisor ")]
    late = live_port(case) is not None and result.status == 100
    return Run(check(case, result), result.status, result.boots, "%.1f s%s; speeds left (in, out): %s%s%s" % (
        result.seconds, ", booted twice" if result.boots > 1 else "", kept,
        "".join("; " + line for line in divisors), "; the adapter's reply came too late: not found" if late else ""))


def run_table(test: unittest.TestCase, title: str, guest: vm.Guest, sim: str, line_report: str,
              rows: list[tuple[str, str, Case]]) -> None:
    """Boots every row, (label, binary, case), side by side as the process has CPUs; one subtest a row.

    Prints each row's result, how many guests needed a second boot, and in
    how many rows with a live adapter it was found: in none is a failure.
    """
    started = time.monotonic()
    workers = vm.usable_cpus()
    print("\n%s: %d boots, %s, %d at a time" % (title, len(rows), vm.accelerator(guest), workers))
    # One process a boot, so one boot's simulators never wait for another's.
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        runs = [pool.submit(run, guest, sim, binary, line_report, case) for _, binary, case in rows]
        done = [one.result() for one in runs]
    found = live_cases = rebooted = 0
    for (label, _, case), one in zip(rows, done):
        print("%s %s (%s)" % ("FAIL" if one.problems else "ok  ", label, one.detail))
        with test.subTest(label):
            test.assertEqual(one.problems, [])
        rebooted += one.boots > 1
        if live_port(case) is not None:
            live_cases += 1
            found += one.status == live_port(case)
    print("%s: the adapter was found in %d of %d cases where it answered; too late in the others" % (
        title, found, live_cases))
    print("%s: %d of %d guests did not start the first time and were booted again (%.0f s)" % (
        title, rebooted, len(rows), time.monotonic() - started))
    if live_cases:
        test.assertGreater(found, 0, "the adapter was found in none of the cases where it answered")


class UartCases(unittest.TestCase):
    """The table, one subtest a case; the boots run side by side first."""

    options: argparse.Namespace

    def test_cases(self) -> None:
        if not shutil.which(vm.PC.qemu):
            expected.cannot_run(self, "needs %s (Debian package qemu-system-x86)" % vm.PC.qemu)
        try:
            guest = vm.prepare(self.options.cache)
        except (vm.VmError, OSError) as error:
            expected.cannot_run(self, "no kernel or busybox to boot: %s" % error)
        cases = [case for case in CASES if not self.options.only or case.name in self.options.only]
        run_table(self, "uart", guest, self.options.sim, self.options.line_report,
                  [(case.name, self.options.binary, case) for case in cases])


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("binary")
    vm.add_arguments(parser)
    parser.add_argument("only", nargs="*", help="run only the cases of these names")
    UartCases.options = parser.parse_intermixed_args()
    return expected.run_tests(UartCases)


if __name__ == "__main__":
    sys.exit(main())
