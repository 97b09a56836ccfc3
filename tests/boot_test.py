#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The release's amd64 package on a booted Debian 12 system, as a user installs it.

    python3 -m tests.boot_test DIST ADAPTER_SIM LINE_REPORT --kernel-cache DIR --cache DIR   (from the top, as root)
    python3 -m tests.boot_test prepare --kernel-cache DIR --cache DIR   (the root alone, into the cache)
    python3 -m tests.boot_test miss-rate TOOL ADAPTER_SIM LINE_REPORT --cache DIR   (see MISS_RATE)

A Debian 12 root made by debootstrap (minbase, systemd, udev,
initramfs-tools and the kernel package the virtual PC boots, from
--kernel-cache) is kept in --cache. Each run copies it, installs
DIST/find-can-port_*_amd64.deb with dpkg -i, makes ext4 images of it with
mkfs.ext4 -d (no loop mount) and boots them under QEMU with their own
kernel and the initramfs update-initramfs made inside. The four ISA ports
ttyS0 to ttyS3 are clocked for 2000000 (QEMU's baudbase, and the guest's
8250 driver told the same by a test hook in the initramfs, as a site with
fast UARTs would); adapter-sim plays each port (CASES: an adapter on ttyS2
by default, silent ports on the others). A unit of the test's runs last,
writes what it found, the unit's log, the kernel's and the whole journal
to /root/report and powers off; the test reads the report back out of the
image with debugfs.

Five images, made one after the other from the one root (systemctl
--root, update-initramfs -u): nothing enabled; the unit and the site's
unit enabled; FIND_CAN_PORT=y besides; a getty enabled on ttyS1 besides;
only the site's unit enabled (it pulls the scan in). CASES boots them: the
adapter found by the unit and by the initramfs (the unit keeping its
answer), no scan with console=ttyS0, console=uart8250,... or the getty (the
journal and the kernel's log saying why), a late adapter found with the
wait setting, a rescan after the adapter moved. Then dpkg --purge. The
site's unit is the package's example can-link.service, with a can-link-up
that records the path it was given. --old REV lays another revision's
boot files over the package's, to show what the cases catch in them.

The machine's own serial ports are never opened: QEMU's serial ports are
pseudo-terminals whose other ends adapter-sim holds, and the tool runs only in the guest. The
mirror is the machine's own apt source's, found at run time. Needs root,
debootstrap, e2fsprogs and qemu-system-x86; under CI=true a step that
cannot run is a failure.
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
import time
import unittest
from typing import Callable, Optional

from tests.lib import expected
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import apt, vm

# What debootstrap adds to minbase: an init, udev, the initramfs maker and
# what Debian's kernel package needs to install.
INCLUDE = ("systemd", "systemd-sysv", "udev", "initramfs-tools", "kmod", "linux-base")
ISA_PORTS = 4
ADAPTER_PORT = 2
BASE_BAUD = 2000000
BOOT_TIMEOUT_S = 900  # a boot takes about a minute under TCG; this is a stuck one
APPEND = "root=/dev/vda rw console=hvc0 quiet panic=-1 8250.nr_uarts=%d" % ISA_PORTS

# FIND_CAN_PORT_WAIT of every boot whose outcome needs a scan to find the
# adapter (the unit's /etc/default/find-can-port and the initramfs's
# conf.d): the scan goes on, a round of 3 scans a second, until the adapter
# answers. Under TCG one scan now and then misses an adapter that answers
# at once. Measured on the boot test's ports, with its two CPUs loaded by
# two busy loops at QEMU's niceness (`taskset -c 12,13 python3 -m
# tests.boot_test miss-rate TOOL SIM LINE_REPORT --cache DIR --scans 100
# --boots 6`): 8 misses in 600 scans, the worst boot 4 in 100, whose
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

# The initramfs the root makes: only the modules its disk and console need.
INITRAMFS_MODULES = "virtio_pci\nvirtio_blk\nvirtio_console\next4\n"
# The test's own initramfs hook and init-top script: the four ports' clocks
# raised in the guest's driver before anything scans, as setserial would.
CLOCK_HOOK = """#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
copy_exec /usr/local/sbin/line-report /bin
"""
CLOCK_SCRIPT = """#!/bin/sh
[ "$1" = prereqs ] && exit 0
for port in %s; do line-report --base-baud %d /dev/$port; done
""" % (" ".join("ttyS%d" % index for index in range(ISA_PORTS)), BASE_BAUD)
CAN_LINK_UP = """#!/bin/sh
echo "$1" >/run/can-link-up
"""
REPORT_UNIT = """[Unit]
Description=The boot test's report, then power off
After=find-can-port.service can-link.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/boot-report

[Install]
WantedBy=multi-user.target
"""
# With boot_test.rescan on the kernel's command line the report waits until
# the adapter's first port has gone (GONE_S after the first byte, which came
# before the unit ended) and restarts the unit, as a user would after moving
# the adapter.
REPORT = """#!/bin/sh
{
    echo "@@can-port $(cat /run/can-port 2>/dev/null || echo none)"
    echo "@@can-link-up $(cat /run/can-link-up 2>/dev/null || echo none)"
    if grep -qw boot_test.rescan /proc/cmdline; then
        sleep %d
        systemctl restart find-can-port.service
        echo "@@rescanned $(cat /run/can-port 2>/dev/null || echo none)"
    fi
    for unit in find-can-port.service can-link.service systemd-udev-settle.service; do
        echo "@@unit $unit $(systemctl show -P ActiveState $unit) $(systemctl is-enabled $unit 2>/dev/null)"
    done
    echo "@@section unit"
    journalctl -b -u find-can-port.service -o short-monotonic --no-pager
    echo "@@section kernel"
    journalctl -b -k -o short-monotonic --no-pager
    echo "@@section journal"
    journalctl -b -o short-monotonic --no-pager
} >/root/report.new 2>&1
mv /root/report.new /root/report
sync
systemctl poweroff --no-block
""" % (GONE_S + 2)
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


class BootError(Exception):
    """The root, the image or the boot could not be made."""


def run(command: list[str], **options) -> str:
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise BootError("%s: exit %d: %s" % (" ".join(command[:6]), done.returncode,
                                              (done.stdout + done.stderr).strip()[-3000:]))
    return done.stdout


def in_root(root: str, *command: str) -> str:
    """`command` chrooted in `root`, with its own /proc, in a mount namespace that goes with it."""
    inside = 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"'
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", root, *command],
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"})


def write(path: str, text: str, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def kernel_deb(kernel_cache: str) -> tuple[str, str]:
    """The kernel package's file the virtual PC's kernel came from, and its name."""
    guest = vm.prepare(kernel_cache)
    folder = os.path.dirname(os.path.dirname(os.path.dirname(guest.kernel)))
    debs = glob.glob(os.path.join(folder, "*.deb"))
    if len(debs) != 1:
        raise BootError("no single kernel package in %s: %s" % (folder, debs))
    return debs[0], os.path.basename(folder)


def prepare_root(kernel_cache: str, cache: str) -> str:
    """The Debian 12 root with its kernel, from the cache or made into it; its path."""
    deb, name = kernel_deb(kernel_cache)
    root = os.path.join(cache, "root-" + name)
    if os.path.isdir(root):
        return root
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    uri, keyring = apt.debian_source()
    codename = run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip()
    started = time.monotonic()
    # In a mount namespace of its own: the /proc and /sys debootstrap mounts
    # in the root go with it, whatever happens.
    run(["unshare", "--mount", "--propagation", "private", "debootstrap", "--variant=minbase", "--include=" + ",".join(INCLUDE)]
        + (["--keyring=" + keyring] if keyring else []) + [codename, partial, uri])
    write(os.path.join(partial, "etc/initramfs-tools/conf.d/modules-list"), "MODULES=list\n")
    write(os.path.join(partial, "etc/initramfs-tools/modules"), INITRAMFS_MODULES)
    write(os.path.join(partial, "etc/fstab"), "/dev/vda / ext4 rw 0 0\n")
    write(os.path.join(partial, "etc/hostname"), "boot-test\n")
    shutil.copy(deb, os.path.join(partial, "tmp", "kernel.deb"))
    in_root(partial, "dpkg", "-i", "/tmp/kernel.deb")
    os.unlink(os.path.join(partial, "tmp", "kernel.deb"))
    in_root(partial, "apt-get", "clean")
    os.rename(partial, root)
    print("boot: debootstrap made the root in %.0f s (%s)" % (time.monotonic() - started, name))
    return root


@dataclasses.dataclass
class Boot:
    """One boot's outcome: the report's lines, what each port received, how long it took."""

    values: dict[str, str]
    units: dict[str, list[str]]  # unit -> [ActiveState, is-enabled]
    sections: dict[str, list[str]]  # unit (find-can-port.service's log), kernel (its log), journal (all of it)
    received: dict[int, bytes]
    seconds: float

    @property
    def journal(self) -> list[str]:
        return self.sections.get("journal", [])


def make_image(root: str, image: str) -> None:
    size_mb = int(run(["du", "-sm", root]).split()[0]) * 3 // 2 + 256
    run(["mkfs.ext4", "-q", "-F", "-d", root, "-L", "root", image, "%dM" % size_mb])


def boot(image: str, kernel: str, initrd: str, sim: str, append: str = "",
         ports: Optional[dict[int, Port]] = None) -> Boot:
    """Boots the image with its kernel and initramfs, `ports` on ttyS0 to ttyS3 (silent where not named); its report."""
    started = time.monotonic()
    ports = ports or {}
    servers: dict[int, subprocess.Popen] = {}
    try:
        command = ["qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", "512", "-smp", "1",
                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                   "-kernel", kernel, "-initrd", initrd, "-append", " ".join(filter(None, [APPEND, append])),
                   "-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % image,
                   "-chardev", "stdio,id=console", "-device", "virtio-serial-pci",
                   "-device", "virtconsole,chardev=console"]
        for index in range(ISA_PORTS):
            # The adapter hears only a line at 2000000 8N1 (a pty that QEMU's
            # serial backend sets up as the guest sets up its UART).
            servers[index], slave = simulator.start(sim, ports.get(index, Port("silent")), uart=True)
            command += ["-chardev", "serial,id=port%d,path=%s" % (index, slave),
                        "-device", "isa-serial,chardev=port%d,index=%d,baudbase=%d" % (index, index, BASE_BAUD)]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_TIMEOUT_S,
                                  preexec_fn=lambda: os.nice(vm.QEMU_NICENESS))
        except subprocess.TimeoutExpired as timed_out:
            raise BootError("the guest did not power off within %d s: %s" % (
                BOOT_TIMEOUT_S, (timed_out.stdout or b"").decode(errors="replace")[-3000:])) from None
        received = {index: simulator.stop(server).received for index, server in servers.items()}
        servers.clear()
        report = subprocess.run(["debugfs", "-R", "cat /root/report", image], capture_output=True, text=True)
        if "@@section journal" not in report.stdout:
            raise BootError("no report in the image (qemu exit %d): %s %s" % (
                done.returncode, done.stdout.decode(errors="replace")[-3000:], done.stderr.decode(errors="replace")))
    finally:
        for server in servers.values():
            server.kill()
            server.wait()
    values, units, sections = {}, {}, {}
    section = None
    for line in report.stdout.splitlines():
        if line.startswith("@@section "):
            section = sections.setdefault(line.split()[1], [])
        elif section is not None:
            section.append(line)
        elif line.startswith("@@"):
            word, _, rest = line[2:].partition(" ")
            if word == "unit":
                unit, *states = rest.split()
                units[unit] = states
            else:
                values[word] = rest
    return Boot(values, units, sections, received, time.monotonic() - started)


def lines_with(result: Boot, text: str, section: str = "journal") -> list[str]:
    return [line for line in result.sections.get(section, []) if text in line]


def monotonic(line: str) -> float:
    """The time of a short-monotonic journal line, such as "[   12.345678] host ...": seconds since boot."""
    found = re.match(r"\[\s*(\d+\.\d+)\]", line)
    return float(found.group(1)) if found else -1.0


def queries(data: bytes) -> int:
    return data.count(expected.QUERY)


def check_values(result: Boot, **want: str) -> list[str]:
    named = {name.replace("_", "-"): value for name, value in want.items()}
    return ["%s holds %s, want %s" % (name, result.values.get(name), value)
            for name, value in named.items() if result.values.get(name) != value]


def check_unit(result: Boot, unit: str, state: list[str]) -> list[str]:
    return [] if result.units.get(unit) == state else ["%s is %s, want %s" % (unit, result.units.get(unit), state)]


def check_once(result: Boot, text: str, section: str = "journal", times: int = 1) -> list[str]:
    found = lines_with(result, text, section)
    return [] if len(found) == times else ["the %s log has %d lines with %r, want %d: %s" % (
        section, len(found), text, times, found[:3])]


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
    if result.units.get("systemd-udev-settle.service", [""])[0] != "inactive":
        problems.append("systemd-udev-settle.service ran: %s" % result.units.get("systemd-udev-settle.service"))
    for text, times in ((WAIT_LINE, 1), (FOUND_UNIT, 1), (SETTLE_WARNING, 0)):
        problems += check_once(result, text, times=times)
    return problems


def check_initramfs(result: Boot) -> list[str]:
    """The premount script found the port before the root was mounted; the enabled unit kept it and did not scan."""
    problems = check_found(result) + check_unit(result, "find-can-port.service", ["active", "enabled"])
    found = [number for number, line in enumerate(result.journal) if FOUND_INITRAMFS in line]
    mounted = [number for number, line in enumerate(result.journal) if re.search(r"EXT4-fs \(vda\): mounted", line)]
    if len(found) != 1 or not mounted or found[0] > mounted[0]:
        problems.append("the premount script's line %s is not once before the root's mount %s" % (
            [result.journal[number] for number in found], [result.journal[number] for number in mounted[:1]]))
    problems += check_once(result, KEPT, "unit") + check_once(result, "waiting for udev", "unit", times=0)
    return problems


def check_refused(hazard_port: int, in_initramfs: bool):
    """Nothing scanned, the unit (and the initramfs) said why naming the port, the site's unit said there is no adapter.

    The port of the hazard carries what is on it (the kernel's messages, a
    login prompt) but no query; every other port receives nothing at all.
    """
    def check(result: Boot) -> list[str]:
        problems = check_values(result, can_port="none", can_link_up="none")
        problems += check_unit(result, "find-can-port.service", ["active", "enabled"])
        logs = [("unit", "")] + ([("kernel", "find-can-port: ")] if in_initramfs else [])
        for section, prefix in logs:
            problems += check_once(result, prefix + REFUSED, section)
            reasons = [line for line in lines_with(result, REFUSAL_REASON, section)
                       if "/dev/ttyS%d" % hazard_port in line]
            if not reasons:
                problems.append("the %s log gives no reason naming /dev/ttyS%d: %s" % (
                    section, hazard_port, lines_with(result, REFUSAL_REASON, section)))
        problems += check_once(result, NO_ADAPTER_SITE)
        for index, data in sorted(result.received.items()):
            if queries(data) or (index != hazard_port and data):
                problems.append("ttyS%d received %d bytes, %d queries: want %s" % (
                    index, len(data), queries(data), "no query" if index == hazard_port else "nothing"))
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


@dataclasses.dataclass
class Case:
    name: str
    image: str  # which image (and its initramfs) it boots
    check: Callable[[Boot], list[str]]
    append: str = ""
    ports: dict[int, Port] = dataclasses.field(default_factory=lambda: {ADAPTER_PORT: Port("adapter")})


CASES = (
    Case("unit not enabled: nothing scans, no /run/can-port", "not-enabled", check_not_enabled),
    Case("unit enabled: /run/can-port holds ttyS2, the site's unit gets it, udev waited for", "enabled",
         check_enabled),
    Case("initramfs opt-in: the premount script leaves ttyS2 before the root is mounted, the unit keeps it",
         "initramfs", check_initramfs),
    Case("console=ttyS0, unit and initramfs: nothing scans, the journal and the kernel's log say why", "initramfs",
         check_refused(0, in_initramfs=True), append="console=ttyS0"),
    Case("%s, unit and initramfs: nothing scans, both logs say why" % UART8250_CONSOLE, "initramfs",
         check_refused(0, in_initramfs=True), append=UART8250_CONSOLE),
    Case("a getty enabled on ttyS1, unit and initramfs: nothing scans, both logs say why", "getty",
         check_refused(1, in_initramfs=True)),
    Case("an adapter on %d s after its first byte, FIND_CAN_PORT_WAIT=%d, can-link.service alone enabled: found"
         % (LATE_S, WAIT_S), "late", check_late, ports={ADAPTER_PORT: Port("late", late_s=LATE_S)}),
    Case("the adapter moved from ttyS2 to ttyS3: systemctl restart find-can-port.service finds ttyS3", "late",
         check_rescan, append="boot_test.rescan",
         ports={ADAPTER_PORT: Port("adapter", gone_s=GONE_S), ADAPTER_PORT + 1: Port("adapter")}),
)


# The unit, the wrapper and the initramfs files of another revision, laid
# over the package's (--old REV): to show what this test catches in them.
OLD_FILES = (("boot/find-can-port.service.in", "usr/lib/systemd/system/find-can-port.service", 0o644),
             ("scripts/find-can-port-path", "usr/bin/find-can-port-path", 0o755),
             ("boot/initramfs/hooks/find-can-port", "usr/share/initramfs-tools/hooks/find-can-port", 0o755),
             ("boot/initramfs/scripts/init-premount/find-can-port",
              "usr/share/initramfs-tools/scripts/init-premount/find-can-port", 0o755))


def lay_old_files(root: str, revision: str) -> None:
    for source, target, mode in OLD_FILES:
        text = run(["git", "show", "%s:%s" % (revision, source)]).replace("@CMAKE_INSTALL_FULL_BINDIR@", "/usr/bin")
        write(os.path.join(root, target), text, mode)
    print("boot: the unit, find-can-port-path and the initramfs files of %s laid over the package's" % revision)


class BootTest(unittest.TestCase):
    options: argparse.Namespace

    def test_installed_package_at_boot(self) -> None:
        options = self.options
        started = time.monotonic()
        for program, package in (("debootstrap", "debootstrap"), ("mkfs.ext4", "e2fsprogs"),
                                 ("debugfs", "e2fsprogs"), ("qemu-system-x86_64", "qemu-system-x86")):
            if not shutil.which(program):
                expected.cannot_run(self, "needs %s (Debian package %s)" % (program, package))
        if os.geteuid() != 0:
            expected.cannot_run(self, "needs root: debootstrap, dpkg in the root and its files' owners")
        debs = glob.glob(os.path.join(options.dist, "find-can-port_*_amd64.deb"))
        if len(debs) != 1:
            expected.cannot_run(self, "no single amd64 package in %s (run packaging/release): %s" % (
                options.dist, debs))
        try:
            base = prepare_root(options.kernel_cache, options.cache)
        except (BootError, vm.VmError, OSError) as error:
            expected.cannot_run(self, "no Debian root to boot: %s" % error)

        work = os.path.join(options.cache, "work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        root = os.path.join(work, "root")
        run(["cp", "-a", "--reflink=auto", base, root])
        kernel = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))[0]
        version = os.path.basename(kernel)[len("vmlinuz-"):]
        initrd = os.path.join(root, "boot", "initrd.img-" + version)
        shutil.copy(options.line_report, os.path.join(root, "usr/local/sbin/line-report"))
        write(os.path.join(root, "etc/initramfs-tools/hooks/boot-test-clock"), CLOCK_HOOK, 0o755)
        write(os.path.join(root, "etc/initramfs-tools/scripts/init-top/boot-test-clock"), CLOCK_SCRIPT, 0o755)
        write(os.path.join(root, "usr/local/sbin/can-link-up"), CAN_LINK_UP, 0o755)
        write(os.path.join(root, "usr/local/sbin/boot-report"), REPORT, 0o755)
        write(os.path.join(root, "etc/systemd/system/boot-report.service"), REPORT_UNIT)

        def systemctl(*words: str) -> None:
            run(["systemctl", "--root", root, *words])

        def listed_initramfs() -> list[str]:
            return run(["lsinitramfs", initrd]).split()

        with self.subTest("dpkg -i installs the package and enables nothing"):
            shutil.copy(debs[0], os.path.join(root, "tmp", "find-can-port.deb"))
            installed = in_root(root, "dpkg", "-i", "/tmp/find-can-port.deb")
            print("boot: dpkg -i: %s" % " / ".join(line for line in installed.splitlines()
                                                   if "initramfs" in line or "Setting up" in line))
            shipped = [path for path in in_root(root, "dpkg-query", "-L", "find-can-port").split()
                       if os.path.isfile(root + path)]
            shutil.copy(os.path.join(root, "usr/share/doc/find-can-port/examples/can-link.service"),
                        os.path.join(root, "etc/systemd/system/can-link.service"))
            systemctl("enable", "boot-report.service")
            state = subprocess.run(["systemctl", "--root", root, "is-enabled", "find-can-port.service"],
                                   capture_output=True, text=True).stdout.strip()
            self.assertEqual(state, "disabled")
            self.assertEqual([name for name in listed_initramfs() if "can-port" in name], [],
                             "without the setting the initramfs holds nothing of the package")
        with self.subTest("systemd-analyze verify the installed unit and the example in the root"):
            # --man=no: minbase has no man to look the unit's page up with.
            verified = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                       'mount -t proc proc "$1/proc" && exec chroot "$1" systemd-analyze verify'
                                       ' --man=no find-can-port.service can-link.service', "sh", root],
                                      capture_output=True, text=True)
            self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
        if options.old:
            lay_old_files(root, options.old)

        images: dict[str, tuple[str, str]] = {}

        def image_of(name: str) -> None:
            image = os.path.join(work, name + ".img")
            make_image(root, image)
            kept = os.path.join(work, name + ".initrd")
            shutil.copy(initrd, kept)
            images[name] = (image, kept)

        image_of("not-enabled")
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        systemctl("enable", "find-can-port.service", "can-link.service")
        image_of("enabled")
        write(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"), "FIND_CAN_PORT=y\n" + SETTINGS)
        in_root(root, "update-initramfs", "-u")
        with self.subTest("update-initramfs with FIND_CAN_PORT=y puts the script, the programs and the settings in"):
            listed = listed_initramfs()
            for wanted in ("scripts/init-premount/find-can-port", "conf/find-can-port", "usr/bin/find-can-port",
                           "usr/bin/find-can-port-check", "usr/bin/find-can-port-path", "usr/bin/find-can-port-boot"):
                self.assertTrue(wanted in listed or wanted.replace("usr/", "", 1) in listed, wanted)
        image_of("initramfs")
        systemctl("enable", "serial-getty@ttyS1.service")
        in_root(root, "update-initramfs", "-u")
        with self.subTest("the enabled getty's link goes into the initramfs, and resolves there"):
            link = "etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"
            self.assertIn(link, listed_initramfs())
        image_of("getty")
        systemctl("disable", "serial-getty@ttyS1.service", "find-can-port.service")
        os.unlink(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"))
        in_root(root, "update-initramfs", "-u")
        with self.subTest("without FIND_CAN_PORT=y again the initramfs holds nothing of the package"):
            self.assertEqual([name for name in listed_initramfs() if "can-port" in name], [])
        image_of("late")

        cases = [case for case in CASES if not options.cases or any(word in case.name for word in options.cases)]
        # Each boot gets its own copy of its image; two boots at once: each
        # guest has one CPU, and CI has two.
        copies = []
        for number, case in enumerate(cases):
            copy = os.path.join(work, "boot%d.img" % number)
            run(["cp", "--sparse=always", images[case.image][0], copy])
            copies.append(copy)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(2, vm.usable_cpus()))) as pool:
            futures = [pool.submit(boot, copy, kernel, images[case.image][1], options.sim, case.append, case.ports)
                       for case, copy in zip(cases, copies)]
            for case, future in zip(cases, futures):
                with self.subTest(case.name):
                    try:
                        result = future.result()
                    except (BootError, simulator.SimError) as error:
                        show(case.name, None, [str(error)])
                        self.fail(str(error))
                    problems = case.check(result)
                    show(case.name, result, problems)
                    self.assertEqual(problems, [])

        with self.subTest("dpkg --purge leaves no file of the package behind"):
            systemctl("enable", "find-can-port.service")
            in_root(root, "dpkg", "--purge", "find-can-port")
            left = [path for path in shipped if os.path.lexists(root + path)]
            link = "/etc/systemd/system/multi-user.target.wants/find-can-port.service"
            left += [link] if os.path.lexists(root + link) else []
            left += ["%s in the initramfs" % name for name in listed_initramfs() if "can-port" in name]
            print("boot: dpkg --purge: %d files were the package's, %d left" % (len(shipped), len(left)))
            self.assertEqual(left, [])
        shutil.rmtree(work, ignore_errors=True)
        print("boot: %.0f s in all" % (time.monotonic() - started))


def miss_rate(argv: list[str]) -> int:
    """The tool's single-scan miss rate on the boot test's ports: TCG, ttyS0 to ttyS3 at 2000000, the adapter on ttyS2.

    Boots the virtual PC's busybox guest (tests/vm/vm.py) --boots times,
    each running the tool --scans times back to back, the adapter's port
    drained between runs, so no reply left from one run helps the next.
    Run it on the CPUs the boot test gets, loaded as they are then.
    """
    parser = argparse.ArgumentParser(prog="tests.boot_test miss-rate", description=miss_rate.__doc__)
    parser.add_argument("miss_rate")
    parser.add_argument("tool")
    vm.add_arguments(parser)
    parser.add_argument("--scans", type=int, default=200)
    parser.add_argument("--boots", type=int, default=5)
    parser.add_argument("--load", type=int, default=2, help="busy loops beside the guest, at QEMU's niceness"
                        " (another guest booting): one per CPU of `taskset -c 0,1` loads both")
    options = parser.parse_args(argv)
    from tests.vm import accel
    accel._accelerator = "tcg"  # as the boot test's guests run
    guest = vm.prepare(options.cache)
    ports = {index: Port("adapter" if index == ADAPTER_PORT else "silent") for index in range(ISA_PORTS)}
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
    print("miss-rate: %d of %d scans missed the adapter (%.2f %%), %d found another port" % (
        statuses.count(expected.NOT_FOUND), len(statuses), 100.0 * statuses.count(expected.NOT_FOUND) / len(statuses),
        wrong))
    return 0


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "miss-rate":
        return miss_rate(sys.argv[1:])
    if len(sys.argv) > 1 and sys.argv[1] == "prepare":
        parser = argparse.ArgumentParser()
        parser.add_argument("prepare")
        parser.add_argument("--kernel-cache", required=True)
        parser.add_argument("--cache", required=True)
        options = parser.parse_args()
        try:
            print(prepare_root(options.kernel_cache, options.cache))
        except (BootError, vm.VmError, OSError) as error:
            print("tests.boot_test: no Debian root: %s" % error)
        return 0
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("dist", help="where packaging/release left the packages (build/dist)")
    parser.add_argument("sim", help="adapter-sim, which serves each port's socket")
    parser.add_argument("line_report", help="line-report, built static: the test's initramfs hook raises the clocks")
    parser.add_argument("--kernel-cache", required=True, help="the virtual PC's cache of Debian's kernel")
    parser.add_argument("--cache", required=True, help="where the Debian root is kept between runs")
    parser.add_argument("--cases", nargs="*", default=[], help="boot only the cases whose names hold one of these")
    parser.add_argument("--old", metavar="REV", help="lay the boot files of git revision REV over the package's"
                        " (to see what the cases catch in them)")
    BootTest.options = parser.parse_args()
    return expected.run_tests(BootTest)


if __name__ == "__main__":
    sys.exit(main())
