#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""find-can-port-link.service on a booted Debian 12 system: the CAN interface on the port the scan found.

    python3 -m tests.system.can_link_test DIST ADAPTER_SIM LINE_REPORT --kernel-cache DIR --cache DIR   (from the top, as root)
    python3 -m tests.system.can_link_test miss-rate TOOL ADAPTER_SIM LINE_REPORT --cache DIR   (the scan's miss rate on mode slcan)

The root is tests/vm/debian.py's Debian 12 (the boot test's, with its
kernel and clocked ports), which has can-utils and iproute2 (the package
only suggests can-utils), the release's amd64 package installed with
dpkg -i. find-can-port-link.service is enabled (it pulls the scan in),
with FIND_CAN_PORT_WAIT=30; adapter-sim's mode slcan plays the
adapter: it answers the scan's query and then speaks the serial-line CAN
protocol to slcand and the kernel's slcan driver. A unit of the test's
runs last: it records the interface (ip -details link show can0), sends
cansend can0 123#DEADBEEF, starts candump -n 1 can0 and, once candump's
socket is bound on can0 (/proc/net/can/rcvlist_all), says so on the
console, where the test reads it and has the adapter send t4562CAFE up
the line; then it stops the link unit and records what is left. Cases,
two guests at a time, one boot each:

- the adapter on ttyS2: can0 up as a slcan interface at 500000 bit/s (S6),
  the frame each way; then (link_test.recovers) the adapter goes bus-off,
  and the link is back by itself with a frame each way; then, the silence
  watched (3 s, a drop-in under /run, the unit restarted) and another node
  on the bus sending every 0.5 s, the adapter's power is cut for 5 s and
  it comes back with its channel closed, and the link is back by itself
  again; and stopping the unit detaches the port;
- the same disk booted again with the adapter moved to ttyS3: can0 again,
  on ttyS3;
- no adapter: the link unit says so, is skipped (not failed), and the
  boot reaches multi-user;
- can-utils removed: the link unit says slcand is missing, is skipped, and
  the boot reaches multi-user;
- can0 taken first by a virtual CAN interface (as an adapter the kernel has
  a driver for would take it): the link unit fails saying so, and the boot
  reaches multi-user.

"Reaches multi-user": the report's unit, which multi-user.target wants and
which is ordered after the link unit, ran, and no unit failed (but the link
unit, where it should).
"""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
import sys
import threading
import time
from typing import Callable, Optional

from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.system import boot_checks, booted
from tests.system.booted import Case, is_enabled, systemctl
from tests.vm import debian

WAIT_S = 30
# The scan at boot goes on for FIND_CAN_PORT_WAIT s, 3 scans a round, a
# round a second: at least 25 rounds of 3 under TCG (a round of 3 scans of
# the four ports takes well under 0.2 s). A single scan missed mode slcan on
# these ports in 13 of 400 tries (3.25 %, below 5.5 % at 95 %) on 4 CPUs with
# two busy loops and another guest booting (python3 -m tests.system.can_link_test
# miss-rate build/amd64/stage/bin/find-can-port build/dev/adapter-sim
# build/dev/line-report --cache build/dev/uart-cache, under taskset -c 8-11);
# boot_checks.MISS_RATE takes 15 % for the adapter mode. Counting a round as
# one try, as boot_checks does (its 3 scans may miss together), the 25 rounds
# all miss with 0.15 ** 25 = 2.5e-21 a boot, for each of the 5 boots that
# need the adapter found: below 1.3e-20 a run, under 1e-6.
SETTINGS = "FIND_CAN_PORT_WAIT=%d\n" % WAIT_S
TO_ADAPTER = ("123#DEADBEEF", "t1234DEADBEEF")  # cansend's argument, and the line the kernel sends for it
FROM_ADAPTER = ("t4562CAFE", "can0 456#CAFE")  # the adapter's line, and candump -L's words for it
READY = "@@candump-ready"
CUE = "@@cue"  # the console line that has the adapter do what follows (recovers() in guest/link-report)
POWER_OFF_S = 5
TRAFFIC = ("t7001AA", "can0 700#AA")  # another node's frame on the bus, and candump -L's words for it
CUES = re.compile(CUE + r" (state b 256 256|power-cycle)")
LINK_UNIT = "find-can-port-link.service"
# The link report (guest/link-report, run by tests/vm/guest/report last in the
# boot; it writes TO_ADAPTER, READY, CUE and TRAFFIC's words as here), the
# units that set up a case when the kernel's command line names it, and the
# drop-ins the report lays under /run.
FILES = (("guest/link-report", "usr/local/sbin/link-report"),) + tuple(
    ("units/" + name, "etc/systemd/system/" + name)
    for name in ("link-report.service", "link-test-taken.service", "link-test-recovers.service")) + tuple(
    ("units/" + name, "usr/local/share/link-test/" + name)
    for name in ("find-can-port-link.service.d/silence.conf", "find-can-port-metrics.service.d/folder.conf",
                 "find-can-port-metrics.timer.d/often.conf"))
TAKEN = ("find-can-port-link: can0 is taken by another interface: set FIND_CAN_PORT_LINK_NAME in"
         " /etc/default/find-can-port-link to a name no other interface has, such as canserial0")
NO_ADAPTER = "no CAN adapter: /run/can-port is absent"
NO_SLCAND = "but slcand is not installed (apt install can-utils): not bringing up can0"


@dataclasses.dataclass
class LinkBoot:
    boot: debian.Boot
    adapter: simulator.Report  # the adapter's own report
    sent_on_cue: bool  # the console said candump was ready, and the adapter was told to send

    @property
    def journal(self) -> list[str]:
        return self.boot.journal


def boot(image: str, kernel: str, initrd: str, sim: str, ports: dict[int, Port], append: str = "",
         slots: Optional[str] = None) -> LinkBoot:
    """Boots the image, the slcan adapter on its port in `ports` (none: every port silent); when the guest's console
    says candump is ready, the adapter sends FROM_ADAPTER's frame. The report and the adapter's."""
    adapter_port = next(iter(ports), None)
    cue = threading.Event()
    cues: list[bytes] = []
    telling = threading.Lock()  # the console's thread and the power's timer

    def tell(adapter: subprocess.Popen, command: str) -> None:
        with telling:
            simulator.tell(adapter, command)

    def traffic(adapter: subprocess.Popen) -> None:
        """Another node on the bus, from the bus-off on: a frame every 0.5 s (passed up while the adapter's
        channel is open), so the bus is not quiet while the silence is watched; until the adapter has gone."""
        while True:
            time.sleep(0.5)
            try:
                tell(adapter, "send " + TRAFFIC[0])
            except (OSError, ValueError):
                return

    def on_console(line: bytes, servers: dict[int, subprocess.Popen]) -> None:
        if adapter_port is None:
            return
        adapter = servers[adapter_port]
        if READY.encode() in line and not cue.is_set():
            tell(adapter, "send " + FROM_ADAPTER[0])
            cue.set()
        # The console's lines may run into each other: each cue where it is.
        for command in CUES.findall(line.decode(errors="replace")):
            if command == "power-cycle":
                tell(adapter, "power off")
                threading.Timer(POWER_OFF_S, tell, (adapter, "power on")).start()
            else:
                tell(adapter, command)
                threading.Thread(target=traffic, args=(adapter,), daemon=True).start()
        if CUE.encode() in line:
            cues.append(line)

    result = debian.boot(image, kernel, initrd, sim, ports, append, on_console, slots)
    adapter = result.reports[adapter_port] if adapter_port is not None else simulator.Report(b"", None, None)
    if cues:
        print("link: %d cues on the console" % len(cues))
    return LinkBoot(result, adapter, cue.is_set())


def check_unit(result: LinkBoot, unit: str, *states: list[str]) -> list[str]:
    """The unit's [ActiveState, Result, is-enabled] as the report saw it, each time it looked."""
    seen = result.boot.units.get(unit)
    return [] if seen == list(states) else ["%s was %s, want %s" % (unit, seen, list(states))]


# How long after the cue a frame has gone each way again: the bus-off
# (a look, 1 s, slcand again); the power cycle from the power's cut (5 s off,
# 3 s of silence, the back-off, a reattach on the dead adapter first).
BUS_OFF_BACK_S = 15.0
POWER_BACK_S = POWER_OFF_S + 25.0


def check_recovered(result: LinkBoot) -> list[str]:
    """The link came back by itself after a bus-off and after a power cycle, a frame each way each time."""
    values = result.boot.values
    problems = debian.check_values(result.boot, restarted="active")
    for name, bound in (("bus-off-back", BUS_OFF_BACK_S), ("power-back", POWER_BACK_S)):
        try:
            if float(values.get(name, "")) > bound:
                problems.append("%s took %s s, want at most %.0f" % (name, values.get(name), bound))
        except ValueError:
            problems.append("%s holds %r, want the seconds it took" % (name, values.get(name)))
    problems += debian.check_once(result.boot, "can0: bus-off: reattaching in 1 s (recovery 1)", "link")
    silent = debian.lines_with(result.boot, "can0: nothing from the adapter for 3 s: reattaching in ", "link")
    reattaches = debian.lines_with(result.boot, ": reattaching in ", "link")
    if not silent:
        problems.append("the link unit never said the adapter was silent")
    if values.get("recoveries") != str(len(reattaches)):
        problems.append("recoveries holds %s, want %d (the reattaches said)" % (values.get("recoveries"),
                                                                             len(reattaches)))
    # The first, slcand again on the restart, and one for each reattach (but
    # one whose wait the stop cut short).
    attached = debian.lines_with(result.boot, "attached TTY /dev/ttyS2 to netdevice", "link")
    if len(attached) not in (1 + len(reattaches), 2 + len(reattaches)):
        problems.append("slcand attached %d times, want %d" % (len(attached), 2 + len(reattaches)))
    if result.adapter.frames.count(TO_ADAPTER[1]) != 3:
        problems.append("the adapter took frames %s, want %s three times" % (result.adapter.frames, TO_ADAPTER[1]))
    if result.adapter.sent.count("sb256256") != 1 or result.adapter.sent.count(TRAFFIC[0]) < 2:
        problems.append("the adapter sent %s: want sb256256 once, %s twice or more" % (result.adapter.sent[:8],
                                                                                     TRAFFIC[0]))
    if result.adapter.done != ("power off", "power on"):
        problems.append("the adapter's power: %s" % (result.adapter.done,))
    # The check's metrics: the link up again, error-active (Debian 12's slcan tells the state), the recoveries.
    metrics = values.get("check-link-metrics", "")
    for series in ('find_can_port_link_info{interface="can0"} 1', "find_can_port_link_up 1",
                   'find_can_port_link_state{state="error_active"} 1', 'find_can_port_link_state{state="bus_off"} 0',
                   "find_can_port_link_recoveries_total %d" % len(reattaches)):
        if series not in metrics:
            problems.append("the check's metrics lack %r: %s" % (series, metrics))
    if "link: can0 is up; CAN state error_active since " not in values.get("check-link-text", ""):
        problems.append("the check's text says of the link: %s" % values.get("check-link-text"))
    problems += check_times(values, metrics)
    # Two reads of the timer's metrics, 4 s apart: renewed in between.
    reads = re.findall(r"find_can_port_last_run_timestamp_seconds ([0-9]+)", values.get("timer-metrics", ""))
    if len(reads) != 2 or reads[0] == reads[1]:
        problems.append("the timer's metrics read %s, want two different times" % values.get("timer-metrics"))
    return problems


def check_times(values: dict[str, str], metrics: str) -> list[str]:
    """The bus-off the unit saw, counted once at its time and kept across the unit's restart; the state since
    the power cycle's reattach, the same in the unit's file and the check's metrics."""
    problems = []
    try:
        cue, power_cue, checked = (int(values.get(name, "")) for name in ("bus-off-cue", "power-cue", "check-time"))
        count, last = values.get("bus-offs", "").split()
        state, since = values.get("state", "").split()
        if count != "1" or not cue <= int(last) <= cue + BUS_OFF_BACK_S:
            problems.append("bus-offs holds %r, want 1 and a time within %.0f s of the cue at %d"
                            % (values.get("bus-offs"), BUS_OFF_BACK_S, cue))
        if state != "error_active" or not power_cue <= int(since) <= checked:
            problems.append("state holds %r, want error_active since a time from %d to %d"
                            % (values.get("state"), power_cue, checked))
        for series in ("find_can_port_link_bus_off_seen_total 1",
                       "find_can_port_link_last_bus_off_timestamp_seconds " + last,
                       "find_can_port_link_state_change_timestamp_seconds " + since):
            if series not in metrics:
                problems.append("the check's metrics lack %r: %s" % (series, metrics))
    except ValueError:
        problems.append("the times read %s" % {name: values.get(name) for name in (
            "bus-off-cue", "bus-offs", "power-cue", "state", "check-time")})
    return problems


# Linux 5.10's slcan (Debian 11) is no CAN device of the kernel's CAN
# core: no state, no bit rate, no CAN counters. The check says so, and
# writes none of their series, rather than a 0 that looks like health.
NO_STATES = "no CAN state or counters: the kernel tells none for this interface (its slcan driver is older than Linux 6.0"
TOLD_BY_CAN_CORE = ("state", "bitrate_bits_per_second", "bus_errors_total", "error_warning_total",
                    "error_passive_total", "bus_off_total", "arbitration_lost_total", "restarts_total", "receive_error_count",
                    "transmit_error_count", "state_change_timestamp_seconds")


def check_no_states(values: dict[str, str]) -> list[str]:
    """The check's text says why there is no CAN state; its metrics have the link up and frames, and no series the
    CAN core would tell."""
    problems = []
    if NO_STATES not in values.get("check-first-text", ""):
        problems.append("the check's text says of the link: %r" % values.get("check-first-text"))
    metrics = values.get("check-first-metrics", "")
    for series in ("find_can_port_link_up 1", "find_can_port_link_transmit_frames_total 1"):
        if series not in metrics:
            problems.append("the check's metrics lack %r: %s" % (series, metrics))
    told = sorted(set(re.findall(r"find_can_port_link_(%s)\b" % "|".join(TOLD_BY_CAN_CORE), metrics)))
    if told:
        problems.append("the check's metrics have %s, which this kernel does not tell: %s" % (told, metrics))
    return problems


def check_linked(port: int, recovers: bool = False, states: bool = True) -> Callable[[LinkBoot], list[str]]:
    """can0 up as a slcan interface on ttyS`port`, a frame each way, and the stop detaches the port; with
    `recovers`, check_recovered's too (the first part is the same); without `states` (Linux 5.10), no bit
    rates from the kernel, and check_no_states."""
    def check(result: LinkBoot) -> list[str]:
        values = result.boot.values
        problems = debian.check_values(result.boot, can_port="/dev/ttyS%d" % port, failed="none", cansend="0",
                                   candump_bound="yes", candump_status="0", sysfs="/sys/devices/virtual/net/can0")
        link = values.get("link", "")
        if not re.search(r"^\d+: can0: <[^>]*\bUP\b[^>]*>.* link/can ", link):
            problems.append("ip -details link show can0 is not a CAN interface up: %r" % link)
        if not re.match(r"slcan\s+17$", values.get("ldisc", "")):
            problems.append("the kernel's line disciplines list no slcan: %r" % values.get("ldisc"))
        problems += check_unit(result, "find-can-port.service", ["active", "success", "disabled"],
                               ["active", "success", "disabled"])
        problems += check_unit(result, LINK_UNIT, ["active", "success", "enabled"], ["inactive", "success", "enabled"])
        # The kernel's slcan (6.0 and later) names its interfaces can0,
        # can1, ... itself, so slcand's rename may have nothing to do.
        attached = debian.lines_with(result.boot, "attached TTY /dev/ttyS%d to netdevice" % port, "link")
        if len(attached) != 1 and not recovers:
            problems.append("slcand's log has %s, want one attach to ttyS%d" % (attached, port))
        # slcan's table of bit rates, as ip -details shows it.
        bitrates = r"\[\s*10000,\s*20000,\s*50000,\s*100000,\s*125000,\s*250000,[\\\s]*500000,\s*800000,\s*1000000\s*\]"
        if states and not re.search(bitrates, link):
            problems.append("ip -details link show can0 shows no slcan bit rates: %r" % link)
        if not debian.lines_with(result.boot, "can0 is up: serial-line CAN on /dev/ttyS%d, 500000 bit/s" % port, "link"):
            problems.append("the link unit did not say can0 is up on ttyS%d" % port)
        # The adapter: the scan's query (N), slcand's C S6 O, the kernel's
        # frame, slcand's C at the stop; the frame sent on cue reached candump.
        lines = result.adapter.lines
        if TO_ADAPTER[1] not in result.adapter.frames:
            problems.append("the adapter took frames %s, want %s" % (result.adapter.frames, TO_ADAPTER[1]))
        tail = [line for line in lines if line != "N"]
        if tail[:3] != ["C", "S6", "O"] or tail[-1:] != ["C"] or result.adapter.channel != "closed S6":
            problems.append("the adapter's lines after the scan are %s, channel %r: want C S6 O ... C, closed S6" % (
                tail, result.adapter.channel))
        if not result.sent_on_cue or list(result.adapter.sent[:1]) != [FROM_ADAPTER[0]] or (
                len(result.adapter.sent) != 1 and not recovers):
            problems.append("the adapter sent %s (refused %s), cue %s: want %s once" % (
                result.adapter.sent, result.adapter.refused, result.sent_on_cue, FROM_ADAPTER[0]))
        if FROM_ADAPTER[1] not in values.get("candump", ""):
            problems.append("candump printed %r, want %r" % (values.get("candump"), FROM_ADAPTER[1]))
        if values.get("after-stop") != "can0-gone slcand-ended":
            problems.append("after systemctl stop: %s, want can0-gone slcand-ended" % values.get("after-stop"))
        if not states:
            problems += check_no_states(values)
        if recovers:
            problems += check_recovered(result)
        elif "bus-off-back" in values:
            problems.append("the link was made to recover where it should not")
        return problems
    return check


def check_skipped(why: str) -> Callable[[LinkBoot], list[str]]:
    """The link unit said `why`, was skipped by its condition (not failed), and the boot reached multi-user."""
    def check(result: LinkBoot) -> list[str]:
        problems = debian.check_values(result.boot, failed="none")
        problems += check_unit(result, LINK_UNIT, ["inactive", "exec-condition", "enabled"])
        problems += debian.check_once(result.boot, why, "link")
        if result.boot.values.get("link") is not None:
            problems.append("can0 exists: %s" % result.boot.values.get("link"))
        return problems
    return check


def check_taken(result: LinkBoot) -> list[str]:
    """can0 held by another interface: the link unit fails saying so, and the boot goes on to multi-user."""
    problems = debian.check_values(result.boot, failed=LINK_UNIT)
    problems += check_unit(result, LINK_UNIT, ["failed", "exit-code", "enabled"])
    problems += debian.check_once(result.boot, TAKEN, "link")
    if " vcan " not in result.boot.values.get("link", ""):
        problems.append("can0 is not the virtual interface: %r" % result.boot.values.get("link"))
    if [line for line in result.adapter.lines if line != "N"]:
        problems.append("the adapter got %s: want the scan's queries alone" % (result.adapter.lines,))
    return problems


def seconds_after(values: dict[str, str], name: str, cue: str) -> str:
    """The seconds from the cue to the time VALUES[name] ends with, or "-"."""
    try:
        return str(int(values.get(name, "").split()[-1]) - int(values.get(cue, "")))
    except (ValueError, IndexError):
        return "-"


def show(name: str, result: Optional[LinkBoot], problems: list[str]) -> None:
    if result is not None:
        for line in result.boot.sections.get("link", [])[:12]:
            print("    " + line)
        values = result.boot.values
        print("    interface: %s" % (values.get("link") or "none"))
        print("    adapter received frames %s (lines %s), sent %s; candump saw %r; after the stop: %s" % (
            " ".join(result.adapter.frames) or "none", " ".join(result.adapter.lines) or "none",
            " ".join(result.adapter.sent) or "none", values.get("candump", ""), values.get("after-stop", "-")))
        if "check-first-text" in values:
            print("    the check as the link came up: %s" % values.get("check-first-text"))
            print("    its link series: %s" % (values.get("check-first-metrics") or "none"))
        if "bus-off-back" in values:
            print("    a frame each way again %s s after the bus-off, %s s after the power was cut (%d s off);"
                  " recoveries %s:" % (values.get("bus-off-back"), values.get("power-back"), POWER_OFF_S,
                                       values.get("recoveries")))
            print("    bus-offs seen by the unit (count, time): %s, %s s after the cue; the state since the power"
                  " cycle: %s" % (values.get("bus-offs"), seconds_after(values, "bus-offs", "bus-off-cue"),
                                  values.get("state")))
            print("    the check after: %s" % values.get("check-link-text", "-"))
            print("    its metrics: %s" % values.get("check-link-metrics", "-"))
            print("    the timer's metrics, 4 s apart: %s" % values.get("timer-metrics", "-"))
            for line in debian.lines_with(result.boot, ": reattaching in ", "link") + debian.lines_with(
                    result.boot, " is up again: ", "link"):
                print("      " + line)
            for line in debian.lines_with(result.boot, "link-test", "journal"):
                print("      " + line)
            print("      the adapter refused %d commands (its channel closed or no power)" % len(result.adapter.refused))
    print("link: %s: %s%s" % (name, "ok" if not problems else "FAILED: %s" % problems,
                              "" if result is None else " in %.0f s" % result.boot.seconds))


SLCAN = {boot_checks.ADAPTER_PORT: Port("slcan")}
CASES = (
    Case("the adapter on ttyS2: can0 up (slcan), a frame each way, back by itself after a bus-off and a 5 s power"
         " cycle, the stop detaches it", "link", check_linked(2, recovers=True), "link_test.recovers", SLCAN),
    Case("the same disk booted with the adapter moved to ttyS3: can0 again, on ttyS3", "link", check_linked(3),
         ports={3: Port("slcan")}, after="the adapter on ttyS2"),
    Case("no adapter: the link unit says so, is skipped, the boot reaches multi-user", "link",
         check_skipped(NO_ADAPTER), ports={}),
    Case("can-utils removed: the link unit says slcand is missing, is skipped, the boot reaches multi-user",
         "no-can-utils", check_skipped(NO_SLCAND), ports=SLCAN),
    Case("can0 taken by another interface: the link unit fails saying so, the boot reaches multi-user", "link",
         check_taken, "link_test.taken", SLCAN),
    Case("Debian 11 (Linux 5.10): can0 up, a frame each way; the check says the kernel tells no CAN state and"
         " writes none of its series", "link-bullseye", check_linked(2, states=False), ports=SLCAN),
)


class LinkTest(booted.Booted):
    tag = "link"

    def test_link_at_boot(self) -> None:
        root = self.root("bookworm", FILES)
        debian.write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        with self.subTest("dpkg -i installs the link unit and enables nothing"):
            self.install(root)
            debian.in_root(root, "update-initramfs", "-u")
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/lib/systemd/system", LINK_UNIT)))
            self.assertEqual([is_enabled(root, unit) for unit in ("find-can-port.service", LINK_UNIT)],
                             ["disabled", "disabled"])
        if self.options.script:
            debian.run(["cp", self.options.script, os.path.join(root, "usr/lib/find-can-port/find-can-port-link")])
            print("link: %s laid over the package's find-can-port-link" % self.options.script)
        with self.subTest("systemd-analyze verify the installed link unit in the root"):
            self.verify(root, LINK_UNIT, "link-report.service", "link-test-taken.service", "link-test-recovers.service")
        systemctl(root, "enable", LINK_UNIT, "link-report.service", "link-test-taken.service",
                  "link-test-recovers.service")
        self.image("link", root)
        debian.in_root(root, "dpkg", "--remove", "can-utils")
        self.image("no-can-utils", root)

        bullseye = self.root("bullseye", FILES)
        debian.write(os.path.join(bullseye, "etc/default/find-can-port"), SETTINGS)
        with self.subTest("Debian 11: dpkg -i installs the link unit; systemd 247 verifies it"):
            self.install(bullseye)
            debian.in_root(bullseye, "update-initramfs", "-u")
            self.verify(bullseye, LINK_UNIT, "link-report.service")
        systemctl(bullseye, "enable", LINK_UNIT, "link-report.service")
        self.image("link-bullseye", bullseye)
        self.boot_cases(CASES, show, boot)


def main() -> int:
    if sys.argv[1:2] == ["miss-rate"]:
        return boot_checks.miss_rate(sys.argv[1:], "tests.system.can_link_test miss-rate", "slcan", boots=2)
    return booted.main(LinkTest, lambda parser: parser.add_argument(
        "--script", help="lay this file over the package's find-can-port-link (to see what the cases catch in it)"))


if __name__ == "__main__":
    sys.exit(main())
