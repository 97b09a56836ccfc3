# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The one runner of the real-driver tables (tests/uart/uart_test.py, tests/uart/uart_arch_test.py).

A row (Case) is one boot of a virtual machine (tests/vm/vm.py) and says
before the run what it accepts. In the boot find-can-port-check runs
first, as root, then the tool `scans` times. The row holds when the port
it names came back in at least FOUND_AT_LEAST of SCANS scans and no other
port ever did (or, naming none, 100 every time); when every port received
the queries those results imply and an adapter that was not found
answered nothing; when the tool printed nothing and left every port it
reached 8N1 raw at the speed its clock allows; and when the check's
verdict for each port with an adapter agrees with what the tool did there.
The boots run side by side, as many as the machine's guest slots.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import re
import termios
import time
import unittest
from typing import Optional

from tests.lib import check_tables, expected
from tests.lib.expected import QUERY
from tests.simulator.sim import Port
from tests.vm import vm
from tests.vm.machines import guest_file

# The 8250 driver refuses 2000000 baud on a UART whose base baud is below
# it and keeps the speed the port had: the serial ports' default.
DRIVER_KEPT_SPEED = 9600
RAISED = 2000000  # a base baud at which 2000000 is exact (divisor 1)
OFF_BY_A_QUARTER = 3000000  # asked for 2000000, the driver writes divisor 2: 1500000 on the wire

# Every row runs the tool SCANS times in one boot. A row with a live adapter
# holds when the adapter's port came back in at least FOUND_AT_LEAST of
# them, and no other port ever did. Under TCG the reply now and then comes
# back after the third read, and the scan rightly misses the adapter. On two
# quiet CPUs with the table's other guests booting that was 15 misses in 600
# scans (`--scans 60`, every live row: 2.5 %, at most 5.1 % one-sided at
# 99.9 %); with the host's other cores busy, a row once missed 9 of 20. So
# the threshold is set for a miss rate far above the quiet one: at 16 %, 13
# misses or more in 20 scans come once in 900,000 rows (binomial tail), and
# the 26 live rows of the uart and uart-arch tables fail a correct tool
# about once in 34,000 runs.
SCANS = 20
FOUND_AT_LEAST = 8


def found_at_least(scans: int) -> int:
    """FOUND_AT_LEAST of SCANS, in proportion for another number of scans (--scans, to measure the rate)."""
    return -(-FOUND_AT_LEAST * scans // SCANS)


@dataclasses.dataclass
class Case:
    """A boot, and what it accepts: the port the tool must find in most scans (None: none in any)."""

    name: str
    ports: dict[int, Port]
    found: Optional[int]
    base_baud: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> its UART's base baud
    no_uart: tuple[int, ...] = ()  # ISA ports with no UART behind their device node
    # port -> bytes it may have received besides the queries: what a line
    # still cooked echoes of a reply that came before the tool's first setup
    echoed: dict[int, bytes] = dataclasses.field(default_factory=dict)
    divisors: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> its latch after the run (ISA)
    before: str = ""  # shell the guest runs after the check, before the scans
    scans: int = SCANS

    def clock(self, machine: vm.Machine, index: int) -> int:
        return self.base_baud.get(index, machine.stock_base_baud(index))

    def speed(self, machine: vm.Machine, index: int) -> int:
        """What a port the scan set up is left at: 2000000 where its clock allows it, else what the driver kept."""
        return expected.LINE_SPEED if expected.speed_for_line(self.clock(machine, index)) else DRIVER_KEPT_SPEED

    def why_not(self, machine: vm.Machine, index: int) -> str:
        """The figure or words that explain why a live adapter on `index` cannot be found."""
        if index in self.no_uart:
            return "no UART"
        clock = self.clock(machine, index)
        speed = expected.speed_for_line(clock)
        if speed == 0:
            return str(clock)  # "at most 115200"
        if speed == expected.LINE_SPEED:
            return "(none: its clock makes 2000000)"  # a live adapter there that is not found is not explained
        return str(speed)  # "it would run at 1500000"


def raised(*indexes: int) -> dict[int, int]:
    return {index: RAISED for index in indexes}


ENTRY = re.compile(r"/dev/ttyS(\d+): ")


def check_disagrees(lines: list[str], want: dict[int, Optional[str]], words: dict[str, str]) -> list[str]:
    """Where find-can-port-check's report (its lines) disagrees with what the tool did.

    `want`: port -> None where the tool found the adapter (the verdict must
    be "can" or "may"), or the figure or words one of the reasons must hold
    where a live adapter was not found (the verdict must be "cannot"). All
    that is assumed of the check's text is here, and the verdicts' `words`
    (check-tables.json's VERDICTS).
    """
    verdicts: dict[int, tuple[str, list[str]]] = {}
    current = None
    for line in lines:
        found = ENTRY.match(line)
        verdict = next((code for code, said in words.items() if line.endswith(": " + said)), None)
        if found and verdict:
            current = int(found.group(1))
            verdicts[current] = (verdict, [])
        elif current is not None and line.strip().startswith("- "):
            verdicts[current][1].append(line.strip()[2:])
    problems = []
    for index, why in sorted(want.items()):
        verdict, reasons = verdicts.get(index, ("no verdict", []))
        if why is None and verdict not in ("can", "may"):
            problems.append("the check says ttyS%d: %s %s, but the tool found the adapter there" % (
                index, verdict, reasons))
        elif why is not None and (verdict != "cannot" or not any(why in reason for reason in reasons)):
            problems.append("the check says ttyS%d: %s %s, but the tool did not find the adapter there (want "
                            "cannot, for %s)" % (index, verdict, reasons, why))
    return problems


def query_range(statuses: list[int], index: int) -> tuple[int, int]:
    """How many queries port `index` received over the scans that ended with `statuses`: from-to."""
    low = high = 0
    for status in statuses:
        if status == expected.NOT_FOUND or status > index:
            low, high = low + 3, high + 3
        elif status == index:
            low, high = low + 1, high + 3
    return low, high


def check(case: Case, result: vm.Result) -> list[str]:
    problems = []
    machine = result.machine
    statuses = result.statuses
    if len(statuses) != case.scans:
        return ["%d scans reported, want %d" % (len(statuses), case.scans)]
    found = statuses.count(case.found) if case.found is not None else 0
    others = sorted({status for status in statuses if status not in (case.found, expected.NOT_FOUND)})
    if others:
        problems.append("exit statuses %s: another port was found" % others)
    if case.found is None and found == 0 and statuses.count(expected.NOT_FOUND) != case.scans:
        problems.append("exit statuses %s, want 100 in every scan" % statuses)
    if case.found is not None and found < found_at_least(case.scans):
        problems.append("found in %d of %d scans, want at least %d" % (found, case.scans, found_at_least(case.scans)))
    if result.stdout:
        problems.append("printed %r, want nothing" % result.stdout)
    for index in range(min(machine.port_count, expected.PORT_COUNT + 1)):
        if index in case.no_uart:
            continue
        got = result.received.get(index, b"")
        if index == 0 and machine.board_uart:
            got = got[got.find(QUERY):] if QUERY in got else b""  # the board's firmware printed its banner first
        low, high = query_range(statuses, index) if index < expected.PORT_COUNT else (0, 0)
        count = got.count(QUERY)
        rest = got.replace(QUERY, b"")
        if rest and rest not in case.echoed.get(index, b""):
            problems.append("ttyS%d received %s besides its queries" % (index, rest.hex(" ")))
        if not low <= count <= high:
            problems.append("ttyS%d received %d queries, want %s" % (
                index, count, low if low == high else "%d to %d" % (low, high)))
        report = result.reports.get(index)
        if report and case.ports.get(index, Port()).kind == "adapter" and index != case.found and report.answered:
            problems.append("the adapter on ttyS%d answered %d queries, want none (its line: %s)" % (
                index, report.answered, " ".join(report.seen)))
    last_reached = max(expected.last_reached(status) for status in statuses)
    for index in range(machine.port_count):
        if index in case.no_uart:
            error = result.open_errors.get(index, "")
            if not error.startswith("tcgetattr-error=5 "):
                problems.append("ttyS%d without a UART: %r, want tcgetattr to fail with EIO" % (index, error))
        elif index not in result.settings:
            problems.append("ttyS%d could not be read back: %s" % (index, result.open_errors.get(index)))
        elif index <= last_reached:
            problems += expected.check_line(index, result.settings[index], speed=case.speed(machine, index))
        elif not result.settings[index]["lflag"] & termios.ICANON:
            problems.append("ttyS%d is past the scan's end but was set up" % index)
    divisors = {int(words[1][len("/dev/ttyS"):]): int(words[2])
                for words in (line.split() for line in result.lines if line.startswith("divisor "))}
    for index, want in case.divisors.items():
        if divisors.get(index) != want:
            problems.append("ttyS%d's divisor latch holds %s, want %d" % (index, divisors.get(index), want))
    return problems


def agreement(case: Case, result: vm.Result, words: dict[str, str]) -> list[str]:
    """The check's verdicts against what the tool did on every port with a live adapter within the scan."""
    found = set(result.statuses) - {expected.NOT_FOUND}
    want = {index: None if index in found else case.why_not(result.machine, index)
            for index, port in case.ports.items() if port.kind == "adapter" and index < expected.PORT_COUNT}
    lines = [line[len("check "):] for line in result.lines if line.startswith("check ")]
    return check_disagrees(lines, want, words) + unscanned_missing(lines, result.machine)


def unscanned_missing(lines: list[str], machine: vm.Machine) -> list[str]:
    """The board's serial devices that the check's report does not list as not scanned, with their drivers."""
    problems = []
    for name, driver in machine.unscanned:
        heading = [at for at, line in enumerate(lines) if line.startswith("/dev/%s: not scanned: " % name)]
        if not heading or not lines[heading[0] + 1:heading[0] + 2] or not lines[heading[0] + 1].strip().startswith(
                "driver %s," % driver):
            problems.append("the check does not list /dev/%s as not scanned, driver %s" % (name, driver))
    return problems


CHECK_FIRST = guest_file("check-first", "uart")


@dataclasses.dataclass
class Run:
    problems: list[str]
    disagreements: list[str]
    boots: int
    detail: str


def run(guest: vm.Guest, sim: str, binary: str, check_binary: str, line_report: str, case: Case,
        words: dict[str, str]) -> Run:
    """One row's boot: what is wrong with it, where the check disagrees, and what it took and saw."""
    try:
        after = "".join("line-report --divisor /dev/ttyS%d | sed 's/^/@@/'\n" % index for index in sorted(case.divisors))
        with open(check_binary, "rb") as program:
            files = {"bin/find-can-port-check": program.read()}
        result = vm.boot(guest, sim, binary, line_report, case.ports, case.no_uart, repeat=case.scans,
                         before=CHECK_FIRST + case.before, files=files, after=after, base_baud=case.base_baud)
    except vm.DidNotStart as error:
        return Run(["virtual machine, booted twice: %s" % error], [], 2, "")
    except (vm.VmError, OSError) as error:
        return Run(["virtual machine: %s" % error], [], 1, "")
    statuses = result.statuses
    last_reached = max(expected.last_reached(status) for status in statuses)
    kept = sorted({(line["ispeed"], line["ospeed"]) for index, line in result.settings.items() if index <= last_reached})
    seen = ["ttyS%d %s (%d noise, %d answered, %d dropped)" % (
        index, " ".join(report.seen), report.noise, report.answered, report.dropped)
        for index, report in sorted(result.reports.items()) if case.ports.get(index, Port()).kind != "silent"]
    found = ("found in %d of %d scans" % (statuses.count(case.found), len(statuses)) if case.found is not None
             else "exit statuses %s" % sorted(set(statuses)))
    divisors = [line for line in result.lines if line.startswith("divisor ")]
    return Run(check(case, result), agreement(case, result, words), result.boots, "%s; %.1f s%s; speeds left (in, out): %s; "
               "line seen: %s%s" % (found, result.seconds, ", booted twice" if result.boots > 1 else "", kept,
                                    "; ".join(seen) or "-", "".join("; " + line for line in divisors)))


def run_table(test: unittest.TestCase, title: str, guest: vm.Guest, sim: str, line_report: str, tables: str,
              rows: list[tuple[str, str, str, Case]]) -> None:
    """Boots every row, (label, binary, check binary, case), side by side as the guest slots allow; one subtest a row.
    `tables`: check-tables.json, whose words the check's verdicts are read by.

    Prints each row's result, how many guests needed a second boot, and on
    how many rows the check and the tool agree.
    """
    started = time.monotonic()
    workers = vm.slot_count()
    print("\n%s: %d boots, %s, %d at a time" % (title, len(rows), vm.accelerator(guest), workers))
    # One process a boot, so one boot's simulators never wait for another's.
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        words = check_tables.load(tables)["VERDICTS"]
        runs = [pool.submit(run, guest, sim, binary, check_binary, line_report, case, words)
                for _, binary, check_binary, case in rows]
        done = [one.result() for one in runs]
    rebooted = agree = 0
    for (label, _, _, case), one in zip(rows, done):
        print("%s %s (%s)" % ("FAIL" if one.problems or one.disagreements else "ok  ", label, one.detail))
        for problem in one.problems + one.disagreements:
            print("     " + problem)
        with test.subTest(label):
            test.assertEqual(one.problems + one.disagreements, [])
        rebooted += one.boots > 1
        agree += not one.disagreements and not any(problem.startswith("virtual machine") for problem in one.problems)
    print("%s: %d of %d guests did not start the first time and were booted again (%.0f s)" % (
        title, rebooted, len(rows), time.monotonic() - started))
    print("%s: the check and the tool agree on %d of %d rows" % (title, agree, len(rows)))
