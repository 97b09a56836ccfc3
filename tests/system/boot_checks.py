# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What the boot tests look for in a booted system with the package: the report's files, the words the
package's boot parts log, and the checks of a boot's report (tests/vm/debian.py boots it)."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
from typing import Optional

from tests.lib import expected
from tests.simulator.sim import Port
from tests.vm import vm
from tests.vm.debian import BASE_BAUD, ISA_PORTS, Boot, check_once, check_values, lines_with, run

ADAPTER_PORT = 2

# FIND_CAN_PORT_WAIT of every boot whose outcome needs a scan to find the
# adapter (the unit's /etc/default/find-can-port and the initramfs's
# conf.d): the scan goes on, a round of 3 scans a second, until the adapter
# answers. Under TCG one scan now and then misses an adapter that answers
# at once. Measured on the boot test's ports, with its two CPUs loaded by
# two busy loops at QEMU's niceness, as another boot test's guest and its
# work on its images (at the same niceness) load them (`taskset -c 12,13
# python3 -m tests.system.boot_test miss-rate TOOL SIM LINE_REPORT --cache DIR
# --scans 100 --boots 6`): 8 misses in 600 scans, the worst boot 4 in 100, whose
# one-sided 99.9 % bound is 14 %; MISS_RATE is above it. Counting a whole
# round as one try (its 3 scans may miss together), each such boot gives a
# live adapter at least 10 rounds (WAIT_S after it is on; the unplugged one
# GONE_S, at most 1.5 s a round), so a correct tool misses with a chance
# below MISS_RATE ** 10 = 5.8e-9 a boot. The enabled, initramfs, late and
# rescan boots (the rescan's two scans) and the initramfs test are 6 such:
# below 3.5e-8 a run, under 1e-6.
WAIT_S = 30
MISS_RATE = 0.15
LATE_S = 5
GONE_S = 15
SETTINGS = "FIND_CAN_PORT_WAIT=%d\n" % WAIT_S

# The boot test's report (guest/boot-report, run by tests/vm/guest/report last in the
# boot) and the site's command of the package's example can-link.service.
REPORT_FILES = (("guest/boot-report", "usr/local/sbin/boot-report"), ("guest/can-link-up", "usr/local/sbin/can-link-up"),
                ("units/boot-report.service", "etc/systemd/system/boot-report.service"))
VERIFIED = ("find-can-port.service", "can-link.service", "boot-report.service")  # systemd-analyze verify's units
ENABLED = ("find-can-port.service", "find-can-port-link.service", "find-can-port-metrics.timer")  # the admin's to enable
WAIT_LINE = ("waiting for udev to set up " + " ".join("/sys/class/tty/ttyS%d" % index for index in range(ISA_PORTS))
             + " (udevadm wait)")
FOUND = "the CAN adapter answered on /dev/ttyS%d (/run/can-port)"
FOUND_UNIT = FOUND % ADAPTER_PORT
FOUND_INITRAMFS = "find-can-port: " + FOUND_UNIT
KEPT = "keeping /dev/ttyS%d in /run/can-port (the initramfs found it); not scanning again" % ADAPTER_PORT
REFUSED = "not scanning for the CAN adapter: a scan is not safe here"
REFUSAL_REASON = "find-can-port-path: not scanning: "  # then the check's own words, which name the port
NO_ADAPTER_SITE = "no CAN adapter: /run/can-port is absent"
SETTLE_WARNING = "systemd-udev-settle.service is deprecated"
UART8250_CONSOLE = "console=uart8250,io,0x3f8,115200n8"  # ttyS0 by its I/O port, as a firmware's table would name it


def site(root: str) -> None:
    """The package's example site unit in the root's /etc (can-link.service, whose command records its port); the
    report's unit enabled."""
    run(["cp", os.path.join(root, "usr/share/doc/find-can-port/examples/can-link.service"),
         os.path.join(root, "etc/systemd/system/can-link.service")])
    run(["systemctl", "--root", root, "enable", "boot-report.service"])


def monotonic(line: str) -> float:
    """The time of a short-monotonic journal line, such as "[   12.345678] host ...": seconds since boot."""
    found = re.match(r"\[\s*(\d+\.\d+)\]", line)
    return float(found.group(1)) if found else -1.0



def check_unit(result: Boot, unit: str, state: list[str]) -> list[str]:
    """The unit's [ActiveState, is-enabled] when the report last looked."""
    return [] if result.unit(unit) == state else ["%s is %s, want %s" % (unit, result.unit(unit), state)]


def queries(data: bytes) -> int:
    return data.count(expected.QUERY)


def check_scanned(result: Boot) -> list[str]:
    """The scan went through the UARTs: each scan 3 queries to ttyS0 and ttyS1 and 1 to 3 to ttyS2; the last stopped there.

    A scan that missed the adapter (under TCG now and then: see MISS_RATE)
    went on past it, so each port past ttyS2 received 3 queries for each
    scan but the last. Without this a shell's own failure (status 2 from a
    redirection that could not be made) would pass for the adapter on ttyS2.
    """
    problems = []
    scans = queries(result.received.get(0, b"")) // 3
    for index, data in sorted(result.received.items()):
        least, most = ((3 * scans, 3 * scans) if index < ADAPTER_PORT else
                       (3 * scans - 2, 3 * scans) if index == ADAPTER_PORT else (3 * scans - 3, 3 * scans - 3))
        if not scans or not least <= queries(data) <= most or len(data) != queries(data) * len(expected.QUERY):
            problems.append("ttyS%d received %r, want %d to %d queries (%d scans) and nothing else" % (
                index, data[:40], least, most, scans))
    return problems


def check_found(result: Boot) -> list[str]:
    """The adapter's port in /run/can-port and given to the site's unit, the ports scanned up to it."""
    want = "/dev/ttyS%d" % ADAPTER_PORT
    return check_values(result, can_port=want, can_link_up=want) + check_scanned(result)


def check_not_enabled(result: Boot) -> list[str]:
    problems = check_values(result, can_port="none", can_link_up="none")
    problems += check_unit(result, "find-can-port.service", ["inactive", "disabled"])
    for index, data in result.received.items():
        if data:
            problems.append("ttyS%d received %d bytes, want none (nothing scans)" % (index, len(data)))
    return problems


def check_enabled(result: Boot) -> list[str]:
    problems = check_found(result) + check_unit(result, "find-can-port.service", ["active", "enabled"])
    if (result.unit("systemd-udev-settle.service") or [""])[0] != "inactive":
        problems.append("systemd-udev-settle.service ran: %s" % result.unit("systemd-udev-settle.service"))
    for text, times in ((WAIT_LINE, 1), (FOUND_UNIT, 1), (SETTLE_WARNING, 0)):
        problems += check_once(result, text, times=times)
    return problems


def check_initramfs(result: Boot) -> list[str]:
    """The initramfs found the port once the root was mounted, before the real system's systemd started; the enabled
    unit kept it and did not scan."""
    problems = check_found(result) + check_unit(result, "find-can-port.service", ["active", "enabled"])
    found = [number for number, line in enumerate(result.journal) if FOUND_INITRAMFS in line]
    mounted = [number for number, line in enumerate(result.journal) if re.search(r"EXT4-fs \(vda\): mounted", line)]
    # The real system's systemd is the last to say so (dracut's initramfs runs one of its own first).
    started = [number for number, line in enumerate(result.journal)
               if re.search(r"systemd\[1\]: systemd .* running in system mode", line)]
    if len(found) != 1 or not mounted or not started or not mounted[0] < found[0] < started[-1]:
        problems.append("the initramfs's line %s is not once between the root's mount %s and the real system's start %s"
                        % ([result.journal[number] for number in found],
                           [result.journal[number] for number in mounted[:1]],
                           [result.journal[number] for number in started[-1:]]))
    problems += check_once(result, KEPT, "unit") + check_once(result, "waiting for udev", "unit", times=0)
    return problems


def check_refused(hazard_ports: tuple[int, ...], in_initramfs: bool):
    """Nothing scanned, the unit (and the initramfs) said why naming each port of a hazard, the site's unit said
    there is no adapter.

    A port of a hazard carries what is on it (the kernel's messages, a
    login prompt) but no query; every other port receives nothing at all.
    """
    def check(result: Boot) -> list[str]:
        problems = check_values(result, can_port="none", can_link_up="none")
        problems += check_unit(result, "find-can-port.service", ["active", "enabled"])
        logs = [("unit", "")] + ([("kernel", "find-can-port: ")] if in_initramfs else [])
        for section, prefix in logs:
            problems += check_once(result, prefix + REFUSED, section)
            for port in hazard_ports:
                if not [line for line in lines_with(result, REFUSAL_REASON, section) if "/dev/ttyS%d" % port in line]:
                    problems.append("the %s log gives no reason naming /dev/ttyS%d: %s" % (
                        section, port, lines_with(result, REFUSAL_REASON, section)))
        problems += check_once(result, NO_ADAPTER_SITE)
        for index, data in sorted(result.received.items()):
            if queries(data) or (index not in hazard_ports and data):
                problems.append("ttyS%d received %d bytes, %d queries: want %s" % (
                    index, len(data), queries(data), "no query" if index in hazard_ports else "nothing"))
        return problems
    return check


def check_late(result: Boot) -> list[str]:
    """The unit, pulled in by the site's unit alone, went on scanning until the late adapter answered."""
    want = "/dev/ttyS%d" % ADAPTER_PORT
    problems = check_values(result, can_port=want, can_link_up=want)
    problems += check_unit(result, "find-can-port.service", ["active", "disabled"])
    problems += check_once(result, FOUND_UNIT, "unit")
    waited, answered = lines_with(result, WAIT_LINE, "unit"), lines_with(result, FOUND_UNIT, "unit")
    if waited and answered and monotonic(answered[0]) - monotonic(waited[0]) < LATE_S:
        problems.append("the adapter was found %.1f s after the unit began, before it was on (%d s)" % (
            monotonic(answered[0]) - monotonic(waited[0]), LATE_S))
    # While it was off the scan went on past it, to ttyS3, round after round.
    if queries(result.received[ADAPTER_PORT]) < 2:
        problems.append("ttyS%d received %d queries, want several: it was asked until it answered" % (
            ADAPTER_PORT, queries(result.received[ADAPTER_PORT])))
    return problems


def check_rescan(result: Boot) -> list[str]:
    """After the adapter left ttyS2 for ttyS3, systemctl restart found it there."""
    moved = "/dev/ttyS%d" % (ADAPTER_PORT + 1)
    problems = check_values(result, can_port="/dev/ttyS%d" % ADAPTER_PORT, rescanned=moved)
    problems += check_once(result, FOUND_UNIT, "unit") + check_once(result, FOUND % (ADAPTER_PORT + 1), "unit")
    if not queries(result.received[ADAPTER_PORT + 1]):
        problems.append("ttyS%d received no query" % (ADAPTER_PORT + 1))
    return problems


def show(name: str, result: Optional[Boot], problems: list[str]) -> None:
    if result is not None:
        shown: list[str] = []
        for section in ("unit", "kernel"):
            shown += [line for line in result.sections.get(section, []) if "find-can-port" in line][:8]
        for line in shown:
            print("    " + line)
    print("boot: %s: %s%s; ports received %s" % (
        name, "ok" if not problems else "FAILED", "" if result is None else " in %.0f s" % result.seconds,
        "?" if result is None else ", ".join("ttyS%d %d bytes (%d queries)" % (index, len(data), queries(data))
                                             for index, data in sorted(result.received.items()))))


def miss_rate(argv: list[str], prog: str, mode: str, boots: int) -> int:
    """The tool's single-scan miss rate on the boot tests' ports: TCG, ttyS0 to ttyS3 at 2000000, adapter-sim's
    mode MODE on ttyS2.

    Boots the virtual PC's busybox guest (tests/vm/vm.py) --boots times,
    each running the tool --scans times back to back, the adapter's port
    drained between runs, so no reply left from one run helps the next.
    Run it on the CPUs the boot tests get, loaded as they are then (--load).
    """
    parser = argparse.ArgumentParser(prog=prog, description=(miss_rate.__doc__ or "").replace("MODE", mode))
    parser.add_argument("miss_rate")
    parser.add_argument("tool")
    vm.add_arguments(parser)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--boots", type=int, default=boots)
    parser.add_argument("--load", type=int, default=2, help="busy loops beside the guest, at QEMU's niceness"
                        " (another guest booting): one per CPU of `taskset -c 0,1` loads both")
    options = parser.parse_args(argv)
    from tests.vm import accel
    accel._accelerator = "tcg"  # as the boot tests' guests run
    guest = vm.prepare(options.cache)
    ports = {index: Port(mode if index == ADAPTER_PORT else "silent") for index in range(ISA_PORTS)}
    statuses: list[int] = []
    hogs = [subprocess.Popen(["nice", "-n", str(vm.QEMU_NICENESS), "sh", "-c", "while :; do :; done"])
            for _ in range(options.load)]
    try:
        for number in range(options.boots):
            result = vm.boot(guest, options.sim, options.tool, options.line_report, ports, repeat=options.scans,
                             base_baud={index: BASE_BAUD for index in range(ISA_PORTS)})
            statuses += result.statuses
            print("miss-rate: boot %d: %d of %d scans missed, %.0f s" % (
                number + 1, result.statuses.count(expected.NOT_FOUND), len(result.statuses), result.seconds),
                flush=True)
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    wrong = len([status for status in statuses if status not in (ADAPTER_PORT, expected.NOT_FOUND)])
    print("miss-rate: mode %s: %d of %d scans missed the adapter (%.2f %%), %d found another port" % (
        mode, statuses.count(expected.NOT_FOUND), len(statuses),
        100.0 * statuses.count(expected.NOT_FOUND) / len(statuses), wrong))
    return 0
