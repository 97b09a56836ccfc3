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

import argparse
import concurrent.futures
import dataclasses
import glob
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from typing import Callable, Optional

from tests.lib import expected
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.system import boot_checks
from tests.vm import debian, vm

WAIT_S = 30
# The scan at boot goes on for FIND_CAN_PORT_WAIT s, 3 scans a round, a
# round a second: at least 25 rounds of 3 under TCG (a round of 3 scans of
# the four ports takes well under 0.2 s). A single scan missed mode slcan on
# these ports in 13 of 400 tries (3.25 %, below 5.5 % at 95 %) on 4 CPUs with
# two busy loops and another guest booting (python3 -m tests.system.can_link_test
# miss-rate build/amd64/stage/bin/find-can-port build/dev/adapter-sim
# build/dev/line-report --cache build/dev/uart-cache, under taskset -c 8-11);
# boot_checks.MISS_RATE takes 15 % for the adapter mode. At 15 %, 75 scans all
# miss with 0.15 ** 75 = 1e-62, and even at 80 % a scan 0.8 ** 75 = 5e-8 for
# each of the 4 boots that need the adapter found: below 1e-6 a run.
SETTINGS = "FIND_CAN_PORT_WAIT=%d\n" % WAIT_S
CAN_PACKAGES = ("can-utils", "iproute2")
TO_ADAPTER = ("123#DEADBEEF", "t1234DEADBEEF")  # cansend's argument, and the line the kernel sends for it
FROM_ADAPTER = ("t4562CAFE", "can0 456#CAFE")  # the adapter's line, and candump -L's words for it
READY = "@@candump-ready"
CUE = "@@cue"  # the console line that has the adapter do what follows (RECOVERS_UNIT's part of the report)
POWER_OFF_S = 5
TRAFFIC = ("t7001AA", "can0 700#AA")  # another node's frame on the bus, and candump -L's words for it
CUES = re.compile(CUE + r" (state b 256 256|power-cycle)")
LINK_UNIT = "find-can-port-link.service"
REPORT_UNIT = """[Unit]
Description=The CAN link test's report, then power off
After=find-can-port.service find-can-port-link.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/link-report

[Install]
WantedBy=multi-user.target
"""
# Whether candump's socket is bound: a row of can0 in the receive lists
# (an empty list reads "(can0: no entry)").
REPORT = r"""#!/bin/sh
units() {
    for unit in find-can-port.service find-can-port-link.service; do
        echo "@@unit $unit $(systemctl show -P ActiveState $unit) $(systemctl show -P Result $unit) $(systemctl is-enabled $unit 2>/dev/null)"
    done
}
# The link recovering by itself (link_test.recovers): the adapter goes
# bus-off; then, with the silence watched (3 s, in a drop-in under /run),
# it loses its power for 5 s and comes back with its channel closed. From
# the bus-off on, another node on the bus sends a frame every 0.5 s. Each
# time: the seconds from the cue until a frame went each way again (that
# node's frame seen by candump, bound on the interface as it is then: a
# reattach makes another), no one touching the link.
from_adapter() {
    timeout 4 candump -n 1 -L can0,700:7FF >/run/candump.out 2>/run/candump.err
    status=$?
    logger -t link-test "candump on can0 ended with $status: $(cat /run/candump.out /run/candump.err | tr '\n' ' ')"
    [ $status = 0 ] && grep -q '%(traffic_words)s' /run/candump.out
}
back() {
    until from_adapter; do
        [ "$(date +%%s)" -lt "$2" ] || return 1
        sleep 0.5
    done
    cansend can0 %(to_adapter)s || return 1
    echo "$(date +%%s.%%N) $1" | awk '{ printf "%%.1f", $1 - $2 }'
}
recovers() {
    start=$(date +%%s.%%N)
    echo "%(cue)s state b 256 256" >/dev/hvc0
    echo "@@bus-off-back $(back "$start" $(( ${start%%.*} + 40 )) || echo none)"
    mkdir -p /run/systemd/system/find-can-port-link.service.d
    printf '[Service]\nEnvironment=FIND_CAN_PORT_LINK_SILENCE=3\n' \
        >/run/systemd/system/find-can-port-link.service.d/silence.conf
    systemctl daemon-reload
    systemctl restart find-can-port-link.service
    echo "@@restarted $(systemctl show -P ActiveState find-can-port-link.service)"
    start=$(date +%%s.%%N)
    echo "%(cue)s power-cycle" >/dev/hvc0
    sleep 5
    echo "@@power-back $(back "$start" $(( ${start%%.*} + 60 )) || echo none)"
    echo "@@recoveries $(cat /run/find-can-port-link/recoveries 2>/dev/null || echo none)"
    # What the check makes of the link now: its vital signs from the kernel, the count from the unit.
    echo "@@check-link-metrics $(find-can-port-check --prometheus | grep -E '^find_can_port_link_(info|up|recoveries_total|state)' | tr '\n' ' ')"
    echo "@@check-link-text $(find-can-port-check | grep -A3 '^link: ' | tr '\n' ' ')"
    # The shipped timer renews the metrics: every 2 s here (a drop-in), into a folder of the test's.
    mkdir -p /run/fcp-metrics /run/systemd/system/find-can-port-metrics.service.d \
        /run/systemd/system/find-can-port-metrics.timer.d
    printf '[Service]\nExecStart=\nExecStart=/usr/bin/find-can-port-metrics --directory /run/fcp-metrics\n' \
        >/run/systemd/system/find-can-port-metrics.service.d/folder.conf
    printf '[Timer]\nOnBootSec=\nOnUnitActiveSec=\nOnActiveSec=1s\nOnUnitActiveSec=2s\nAccuracySec=100ms\n' \
        >/run/systemd/system/find-can-port-metrics.timer.d/often.conf
    systemctl daemon-reload
    systemctl start find-can-port-metrics.timer
    sleep 3
    first=$(grep '^find_can_port_last_run_timestamp_seconds ' /run/fcp-metrics/find-can-port.prom)
    sleep 4
    second=$(grep '^find_can_port_last_run_timestamp_seconds ' /run/fcp-metrics/find-can-port.prom)
    systemctl stop find-can-port-metrics.timer
    echo "@@timer-metrics ${first:-none} / ${second:-none}"
}
slcand_running() {
    for comm in /proc/[0-9]*/comm; do
        [ "$(cat "$comm" 2>/dev/null)" = slcand ] && return 0
    done
    return 1
}
{
    echo "@@can-port $(cat /run/can-port 2>/dev/null || echo none)"
    failed=$(systemctl list-units --failed --plain --no-legend | cut -d' ' -f1 | tr '\n' ' ')
    failed=${failed%% }
    echo "@@failed ${failed:-none}"
    units
    if [ -e /sys/class/net/can0 ]; then
        echo "@@link $(ip -details -oneline link show can0)"
    fi
    if [ "$(systemctl show -P ActiveState find-can-port-link.service)" = active ]; then
        echo "@@sysfs $(readlink -f /sys/class/net/can0)"
        echo "@@ldisc $(grep -w slcan /proc/tty/ldiscs)"
        cansend can0 %(to_adapter)s
        echo "@@cansend $?"
        timeout 60 candump -n 1 -L can0 >/run/candump.out 2>&1 &
        dump=$!
        bound=no
        for _ in $(seq 100); do
            if grep -Eq '^ +can0 +[0-9A-Fa-f]+ ' /proc/net/can/rcvlist_all 2>/dev/null; then bound=yes; break; fi
            sleep 0.1
        done
        echo "@@candump-bound $bound"
        echo "%(ready)s" >/dev/hvc0
        wait $dump
        echo "@@candump-status $?"
        echo "@@candump $(cat /run/candump.out)"
        if [ -e /run/link-test-recovers ]; then
            recovers
        fi
        systemctl stop find-can-port-link.service
        sleep 2
        if [ -e /sys/class/net/can0 ]; then left=can0-present; else left=can0-gone; fi
        if slcand_running; then left="$left slcand-running"; else left="$left slcand-ended"; fi
        echo "@@after-stop $left"
        units
    fi
""" % {"to_adapter": TO_ADAPTER[0], "ready": READY, "cue": CUE, "traffic_words": TRAFFIC[1]} + debian.report_end(
    "link", LINK_UNIT)
# With link_test.taken on the kernel's command line a virtual CAN
# interface takes the name can0 before the link unit starts, as a CAN
# adapter the kernel has a driver for would.
TAKEN_UNIT = """[Unit]
Description=The CAN link test: can0 taken by another interface
ConditionKernelCommandLine=link_test.taken
Before=find-can-port-link.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'modprobe vcan && ip link add can0 type vcan'

[Install]
WantedBy=multi-user.target
"""
# With link_test.recovers on the kernel's command line the report also
# has the link recover by itself (recovers() above).
RECOVERS_UNIT = """[Unit]
Description=The CAN link test: the link recovers by itself
ConditionKernelCommandLine=link_test.recovers
Before=find-can-port-link.service

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/touch /run/link-test-recovers

[Install]
WantedBy=multi-user.target
"""
TAKEN = ("find-can-port-link: can0 is taken by another interface: set FIND_CAN_PORT_LINK_NAME in"
         " /etc/default/find-can-port-link to a name no other interface has, such as canserial0")
NO_ADAPTER = "no CAN adapter: /run/can-port is absent"
NO_SLCAND = "but slcand is not installed (apt install can-utils): not bringing up can0"


@dataclasses.dataclass
class LinkBoot:
    boot: debian.Boot
    adapter: simulator.Report  # the adapter's own report
    sent_on_cue: bool  # the console said candump was ready, and the adapter was told to send


def boot(image: str, kernel: str, initrd: str, sim: str, adapter_port: Optional[int], append: str = "",
         slots: Optional[str] = None) -> LinkBoot:
    """Boots the image, the slcan adapter on `adapter_port` (none: every port silent); when the guest's console
    says candump is ready, the adapter sends FROM_ADAPTER's frame. The report and the adapter's."""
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

    ports = {} if adapter_port is None else {adapter_port: Port("slcan")}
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
    if "link: can0 is up; CAN state error_active" not in values.get("check-link-text", ""):
        problems.append("the check's text says of the link: %s" % values.get("check-link-text"))
    # Two reads of the timer's metrics, 4 s apart: renewed in between.
    reads = re.findall(r"find_can_port_last_run_timestamp_seconds ([0-9]+)", values.get("timer-metrics", ""))
    if len(reads) != 2 or reads[0] == reads[1]:
        problems.append("the timer's metrics read %s, want two different times" % values.get("timer-metrics"))
    return problems


def check_linked(port: int, recovers: bool = False) -> Callable[[LinkBoot], list[str]]:
    """can0 up as a slcan interface on ttyS`port`, a frame each way, and the stop detaches the port; with
    `recovers`, check_recovered's too (the first part is the same)."""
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
        if not re.search(r"\[\s*10000,\s*20000,\s*50000,\s*100000,\s*125000,\s*250000,[\\\s]*500000,\s*800000,"
                         r"\s*1000000\s*\]", link):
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


def show(name: str, result: Optional[LinkBoot], problems: list[str]) -> None:
    if result is not None:
        for line in result.boot.sections.get("link", [])[:12]:
            print("    " + line)
        values = result.boot.values
        print("    interface: %s" % (values.get("link") or "none"))
        print("    adapter received frames %s (lines %s), sent %s; candump saw %r; after the stop: %s" % (
            " ".join(result.adapter.frames) or "none", " ".join(result.adapter.lines) or "none",
            " ".join(result.adapter.sent) or "none", values.get("candump", ""), values.get("after-stop", "-")))
        if "bus-off-back" in values:
            print("    a frame each way again %s s after the bus-off, %s s after the power was cut (%d s off);"
                  " recoveries %s:" % (values.get("bus-off-back"), values.get("power-back"), POWER_OFF_S,
                                       values.get("recoveries")))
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


@dataclasses.dataclass
class Case:
    name: str
    image: str
    adapter_port: Optional[int]
    check: Callable[[LinkBoot], list[str]]
    after: Optional[str] = None  # boots the disk this case left, once it is done
    append: str = ""


CASES = (
    Case("the adapter on ttyS2: can0 up (slcan), a frame each way, back by itself after a bus-off and a 5 s power"
         " cycle, the stop detaches it", "link", 2, check_linked(2, recovers=True), append="link_test.recovers"),
    Case("the same disk booted with the adapter moved to ttyS3: can0 again, on ttyS3", "link", 3, check_linked(3),
         after="the adapter on ttyS2"),
    Case("no adapter: the link unit says so, is skipped, the boot reaches multi-user", "link", None,
         check_skipped(NO_ADAPTER)),
    Case("can-utils removed: the link unit says slcand is missing, is skipped, the boot reaches multi-user",
         "no-can-utils", 2, check_skipped(NO_SLCAND)),
    Case("can0 taken by another interface: the link unit fails saying so, the boot reaches multi-user", "link", 2,
         check_taken, append="link_test.taken"),
)


class LinkTest(unittest.TestCase):
    options: argparse.Namespace

    def test_link_at_boot(self) -> None:
        options = self.options
        started = time.monotonic()
        deb = debian.package_to_boot(self, options.dist)
        try:
            base = debian.bookworm_root(options.kernel_cache, options.cache)
        except (debian.BootError, vm.VmError, OSError) as error:
            expected.cannot_run(self, "no Debian root with can-utils to boot: %s" % error)

        work = os.path.join(options.cache, "link-work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        root = os.path.join(work, "root")
        debian.run(["cp", "-a", "--reflink=auto", base, root])
        kernel = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))[0]
        version = os.path.basename(kernel)[len("vmlinuz-"):]
        initrd = os.path.join(root, "boot", "initrd.img-" + version)
        shutil.copy(options.line_report, os.path.join(root, "usr/local/sbin/line-report"))
        debian.write(os.path.join(root, "etc/initramfs-tools/hooks/boot-test-clock"), debian.CLOCK_HOOK, 0o755)
        debian.write(os.path.join(root, "etc/initramfs-tools/scripts/init-top/boot-test-clock"), debian.CLOCK_SCRIPT, 0o755)
        debian.write(os.path.join(root, "usr/local/sbin/link-report"), REPORT, 0o755)
        debian.write(os.path.join(root, "etc/systemd/system/link-report.service"), REPORT_UNIT)
        debian.write(os.path.join(root, "etc/systemd/system/link-test-taken.service"), TAKEN_UNIT)
        debian.write(os.path.join(root, "etc/systemd/system/link-test-recovers.service"), RECOVERS_UNIT)
        debian.write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)

        def systemctl(*words: str) -> str:
            return subprocess.run(["systemctl", "--root", root, *words], capture_output=True, text=True).stdout.strip()

        with self.subTest("dpkg -i installs the link unit and enables nothing"):
            shutil.copy(deb, os.path.join(root, "tmp", "find-can-port.deb"))
            debian.in_root(root, "dpkg", "-i", "/tmp/find-can-port.deb")
            debian.in_root(root, "update-initramfs", "-u")
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/lib/systemd/system", LINK_UNIT)))
            self.assertEqual([systemctl("is-enabled", unit) for unit in ("find-can-port.service", LINK_UNIT)],
                             ["disabled", "disabled"])
        if options.script:
            shutil.copy(options.script, os.path.join(root, "usr/lib/find-can-port/find-can-port-link"))
            print("link: %s laid over the package's find-can-port-link" % options.script)
        with self.subTest("systemd-analyze verify the installed link unit in the root"):
            verified = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       'mount -t proc proc "$1/proc" && exec chroot "$1" systemd-analyze verify'
                                       ' --man=no ' + LINK_UNIT, "sh", root], capture_output=True, text=True)
            self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
        debian.run(["systemctl", "--root", root, "enable", LINK_UNIT, "link-report.service", "link-test-taken.service",
                    "link-test-recovers.service"])

        images: dict[str, tuple[str, str]] = {}

        def image_of(name: str) -> None:
            image = os.path.join(work, name + ".img")
            debian.make_image(root, image)
            kept = os.path.join(work, name + ".initrd")
            shutil.copy(initrd, kept)
            images[name] = (image, kept)

        image_of("link")
        debian.in_root(root, "dpkg", "--remove", "can-utils")
        image_of("no-can-utils")
        print("link: the root installed and its images made in %.0f s" % (time.monotonic() - started), flush=True)

        cases = [case for case in CASES if not options.cases or any(word in case.name for word in options.cases)]
        disks = {}
        for number, case in enumerate(cases):
            if case.after is None:
                disks[case.name] = os.path.join(work, "boot%d.img" % number)
                debian.run(["cp", "--sparse=always", images[case.image][0], disks[case.name]])

        def run_case(case: Case) -> LinkBoot:
            if case.after is None:
                disk = disks[case.name]
            else:
                # The disk booted again: the report the last boot left goes first.
                disk = disks[next(name for name in disks if name.startswith(case.after))]
                debian.run(["debugfs", "-w", "-R", "rm /root/report", disk])
            return boot(disk, kernel, images[case.image][1], options.sim, case.adapter_port, case.append,
                        slots=options.cache)

        # Every boot started at once, each waiting for a guest slot (debian.boot); a case that boots another's disk
        # again runs after it, in the same worker.
        firsts = [case for case in cases if case.after is None]
        thens = {case.after: case for case in cases if case.after is not None}
        results: dict[str, "concurrent.futures.Future[list]"] = {}

        def chain(case: Case) -> list[tuple[Case, Optional[LinkBoot], Optional[str]]]:
            done = []
            for each in [case] + [then for after, then in thens.items() if case.name.startswith(after)]:
                try:
                    done.append((each, run_case(each), None))
                except (debian.BootError, simulator.SimError) as error:
                    done.append((each, None, str(error)))
                    break
            return done

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(firsts))) as pool:
            for case in firsts:
                results[case.name] = pool.submit(chain, case)
            for case in firsts:
                for each, result, error in results[case.name].result():
                    with self.subTest(each.name):
                        if result is None:
                            show(each.name, None, [error])
                            self.fail(error)
                        problems = each.check(result)
                        show(each.name, result, problems)
                        self.assertEqual(problems, [])
        shutil.rmtree(work, ignore_errors=True)
        print("link: %.0f s in all" % (time.monotonic() - started))


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "miss-rate":
        return boot_checks.miss_rate(sys.argv[1:], "tests.system.can_link_test miss-rate", "slcan", boots=2)
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    debian.add_arguments(parser)
    parser.add_argument("--cases", nargs="*", default=[], help="boot only the cases whose names hold one of these")
    parser.add_argument("--script", help="lay this file over the package's find-can-port-link"
                        " (to see what the cases catch in it)")
    LinkTest.options = parser.parse_args()
    return expected.run_tests(LinkTest)


if __name__ == "__main__":
    sys.exit(main())
