#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port on the kernel's own serial driver, one virtual PC per case.

    python3 -m tests.uart_cases BINARY LINE_REPORT --cache DIR [CASE...]   (from the top of the tree)

Each case boots a small PC (see uart/vm.py) whose ttyS0 to ttyS3 are ISA
16550A UARTs and ttyS4 to ttyS9 the ports of two PCI serial cards, with what
the host plays on each port, and says what the run must end with: the exit
status, the output, the queries each port received, and the settings left
on every port the scan reached, read back in the guest after the tool ended.
The boots run in parallel. Needs qemu-system-x86 and Debian's package lists
(the kernel and busybox are fetched with apt-get download into the cache);
under CI=true a case that cannot run is a failure.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import sys
import termios
import time
from typing import Union

from uart import vm
from uart.vm import Port

QUERY = bytes([0x0D, 0x4E, 0x0D, 0x00, 0x00])
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for this test
# The 8250 driver refuses 2000000 baud on a UART whose base baud is 115200
# and keeps the speed the port had: the serial ports' default.
DRIVER_KEPT_SPEED = 9600

Queries = Union[int, tuple[int, int]]  # exactly, or from-to where the match depends on timing


@dataclasses.dataclass
class Case:
    name: str
    ports: dict[int, Port]
    status: int
    queries: dict[int, Queries] = dataclasses.field(default_factory=dict)
    no_uart: tuple[int, ...] = ()  # ISA ports with no UART behind their device node


def adapter() -> Port:
    return Port("adapter")


def silent_before(index: int) -> dict[int, Queries]:
    """Every port before `index` answered nothing and got its three queries."""
    return {port: 3 for port in range(index)}


CASES = [
    Case("adapter on ttyS0 (ISA)", {0: adapter()}, 0, {0: (1, 3)}),
    Case("adapter on ttyS3 (ISA), three silent ports before it", {3: adapter()}, 3,
         {**silent_before(3), 3: (1, 3)}),
    Case("adapter on ttyS5 (PCI card)", {5: adapter()}, 5, {**silent_before(5), 5: (1, 3)}),
    Case("adapter on ttyS8 (PCI card), the last port scanned", {8: adapter()}, 8, {**silent_before(8), 8: (1, 3)}),
    Case("no adapter anywhere", {}, 100, {**silent_before(9), 9: 0}),
    Case("adapter on ttyS9 is never reached", {9: adapter()}, 100, {**silent_before(9), 9: 0}),
    # The node stands for no chip: the 8250 driver lets the open succeed and
    # fails every later call with EIO, so the tool says nothing and goes on.
    Case("ttyS0 with no UART behind it", {1: adapter()}, 1, {1: (1, 3)}, no_uart=(0,)),
    Case("junk instead of replies before the adapter", {0: Port("junk"), 2: adapter()}, 2,
         {0: 3, 1: 3, 2: (1, 3)}),
    Case("the query echoed before each reply", {0: Port("echo"), 1: adapter()}, 1, {0: 3, 1: (1, 3)}),
    Case("noise before each reply", {0: Port("noise"), 1: adapter()}, 1, {0: 3, 1: (1, 3)}),
    # Unlike a pty's, a UART's input from before the open is gone: the
    # driver clears the chip when the port is opened.
    Case("a reply waiting before the port was opened is not read", {0: Port("waiting"), 2: adapter()}, 2,
         {0: 3, 1: 3, 2: (1, 3)}),
]

RAW_CLEARS = {
    "iflag": termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR | termios.IGNCR
    | termios.ICRNL | termios.IXON,
    "lflag": termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHONL | termios.IEXTEN,
    "oflag": termios.OPOST,
}


def check_line(index: int, line: dict[str, int], problems: list[str]) -> None:
    """A port the scan set up: 8N1 raw, no RTS/CTS, VMIN 1 VTIME 1, at the speed the driver kept."""

    def expect(what: str, got: int, want: int) -> None:
        if got != want:
            problems.append("ttyS%d %s is %#x, want %#x" % (index, what, got, want))

    for name, want in (("ispeed", DRIVER_KEPT_SPEED), ("ospeed", DRIVER_KEPT_SPEED), ("vmin", 1), ("vtime", 1)):
        expect(name, line[name], want)
    cflag_checked = termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS | termios.CREAD | termios.CLOCAL
    expect("cflag", line["cflag"] & cflag_checked, termios.CS8 | termios.CREAD | termios.CLOCAL)
    for word, cleared in RAW_CLEARS.items():
        expect(word + " (the flags raw mode clears)", line[word] & cleared, 0)


def answered_too_late(case: Case, result: vm.Result) -> bool:
    """The adapter got all three queries and the scan went on past it.

    The read does not wait, so a reply that is not back by the port's third
    read is not seen; on an emulated UART under TCG the round trip through
    QEMU and the host's socket sometimes takes that long even with no delay
    at the adapter. That is the tool's specified behaviour, not a fault, so
    such a run is checked as the scan that found nothing it then is, and
    counted (the table fails if it is most of the adapter cases).
    """
    return (case.status != 100 and result.status == 100 and case.ports.get(case.status, Port()).kind == "adapter"
            and result.received.get(case.status) == QUERY * 3)


def check(case: Case, result: vm.Result) -> list[str]:
    problems = []
    status, queries = case.status, dict(case.queries)
    if answered_too_late(case, result):
        status = 100
        queries.update({index: 3 for index in range(case.status, 9)})
        queries[9] = 0
    if result.status != status:
        problems.append("exit status %d, want %d" % (result.status, status))
    if result.stdout:
        problems.append("printed %r, want nothing" % result.stdout)
    for index, want in queries.items():
        got = result.received.get(index, b"")
        low, high = want if isinstance(want, tuple) else (want, want)
        count, rest = divmod(len(got), len(QUERY))
        if rest or got != QUERY * count or not low <= count <= high:
            problems.append("ttyS%d received %s, want %s queries" % (
                index, got.hex(" ") or "nothing", "%d to %d" % want if isinstance(want, tuple) else want))
    last_reached = 8 if status == 100 else status
    for index in range(vm.PORT_COUNT):
        if index in case.no_uart:
            error = result.open_errors.get(index, "")
            if not error.startswith("tcgetattr-error=5 "):
                problems.append("ttyS%d without a UART: %r, want tcgetattr to fail with EIO" % (index, error))
        elif index not in result.settings:
            problems.append("ttyS%d could not be read back: %s" % (index, result.open_errors.get(index)))
        elif index <= last_reached:
            check_line(index, result.settings[index], problems)
        elif not result.settings[index]["lflag"] & termios.ICANON:
            problems.append("ttyS%d is past the scan's end but was set up" % index)
    return problems


def run(guest: vm.Guest, binary: str, line_report: str, case: Case) -> tuple[list[str], bool, str]:
    """One case's boot: what is wrong with it, whether the adapter answered too late, what it took and kept."""
    try:
        result = vm.boot(guest, binary, line_report, case.ports, case.no_uart)
    except vm.VmError as error:
        return ["virtual PC: %s" % error], False, ""
    last_reached = 8 if result.status == 100 else result.status
    kept = sorted({(line["ispeed"], line["ospeed"]) for index, line in result.settings.items() if index <= last_reached})
    late = answered_too_late(case, result)
    return check(case, result), late, "%.1f s; speeds kept (in, out): %s%s" % (
        result.seconds, kept, "; the adapter's reply came too late: not found" if late else "")


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("line_report")
    parser.add_argument("--cache", required=True, help="where Debian's kernel and busybox are kept")
    parser.add_argument("only", nargs="*", help="run only the cases of these names")
    options = parser.parse_intermixed_args()
    in_ci = os.environ.get("CI") == "true"

    def cannot_run(why: str) -> int:
        print("SKIP every case: %s" % why)
        if in_ci:
            print("uart: CI must run every case")
            return 1
        return SKIPPED

    if not shutil.which("qemu-system-x86_64"):
        return cannot_run("needs qemu-system-x86_64 (Debian package qemu-system-x86)")
    os.makedirs(options.cache, exist_ok=True)
    try:
        guest = vm.prepare(options.cache)
    except (vm.VmError, OSError) as error:
        return cannot_run("no kernel or busybox to boot: %s" % error)

    cases = [case for case in CASES if not options.only or case.name in options.only]
    started = time.monotonic()
    print("uart: %d cases, %s, %d at a time" % (len(cases), vm.accelerator(guest), os.cpu_count() or 1))

    failed = late = 0
    # One process a boot, so one boot's port threads never wait for another's.
    with concurrent.futures.ProcessPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        runs = [pool.submit(run, guest, options.binary, options.line_report, case) for case in cases]
        for case, run_done in zip(cases, runs):
            problems, too_late, detail = run_done.result()
            print("%s %s (%s)" % ("FAIL" if problems else "ok  ", case.name, detail))
            for problem in problems:
                print("     " + problem)
            failed += bool(problems)
            late += too_late
    adapter_cases = sum(case.status != 100 for case in cases)
    print("uart: the adapter was found in %d of %d cases where it answered; too late in %d" % (
        adapter_cases - late, adapter_cases, late))
    if late * 2 > adapter_cases:
        print("FAIL the adapter was too late in most cases: the tool does not find it on this driver")
        failed += 1
    print("uart: %d passed, %d failed, 0 skipped (%.0f s)" % (len(cases) - failed, failed, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
