# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The tool's small guests: real 16550 UARTs on the ports the tool scans.

QEMU boots Debian's own kernel for one architecture (MACHINES; the PC with KVM where it works, everything else under
TCG) with an initramfs built here: busybox, the installed find-can-port unchanged, and line-report, which reads back
the settings the tool left; guest/init runs them. On the PC the four ISA COM ports are ttyS0 to ttyS3 (16550A, base
baud 115200), a 4-port and a 2-port PCI serial card ttyS4 to ttyS9. adapter-sim plays each port (launcher.py) in its
mode: an adapter that answers each query after a delay, a silent port, junk, an echo; it records every byte it heard.

The rest of the harness, each its own job: launcher.py (every guest's start and report), machines.py (the boards and
their ports), apt.py (Debian's kernel and busybox), initramfs.py (the guest's files), device_tree.py (a board's device
tree with its UART's clock set), accel.py (KVM or TCG).
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import tempfile
import unittest
from typing import Optional

from tests.lib import expected
from tests.lib.expected import parse_settings
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import launcher
from tests.vm.accel import accelerator
from tests.vm.apt import prepare
from tests.vm.initramfs import build_initramfs
from tests.vm.launcher import QEMU_NICENESS, GuestError, guest_slot, slot_count
from tests.vm.machines import (ARM64, ARMHF, CARD_PORTS, DEFAULT_BASE_BAUD, MACHINES, PC, PC32, PORT_COUNT,
                               RISCV64, RISCV_BOARD_BASE_BAUD, DidNotStart, Guest, Machine, VmError, usable_cpus)

# What the tables and the other tests take from here.
__all__ = ["ARM64", "ARMHF", "CARD_PORTS", "DEFAULT_BASE_BAUD", "MACHINES", "PC", "PC32", "PORT_COUNT", "RISCV64",
           "RISCV_BOARD_BASE_BAUD", "DidNotStart", "Guest", "GuestError", "Machine", "VmError", "usable_cpus",
           "accelerator", "prepare", "build_initramfs", "add_arguments", "boot", "Result", "USB_SERIAL",
           "USB_SERIAL_MODULES", "QEMU_NICENESS", "guest_slot", "slot_count", "guest_for"]
# A USB serial adapter on the PC (QEMU's is an FTDI FT232, 0403:6001, which
# the kernel's ftdi_sio makes /dev/ttyUSB0), with nothing on its far end,
# and the modules that drive it. QEMU plugs it in only once its far end has
# opened, which a null one never does: always-plugged.
USB_SERIAL = ("-device", "qemu-xhci,id=xhci", "-chardev", "null,id=usbserial",
              "-device", "usb-serial,bus=xhci.0,chardev=usbserial,always-plugged=on")
USB_SERIAL_MODULES = ("xhci-pci", "ftdi_sio")  # as the files are named


def guest_for(test: unittest.TestCase, cache: str, machine: Machine = PC, more_modules: tuple[str, ...] = ()) -> Guest:
    """The machine's guest (prepare), where this machine can boot it; else the test cannot run here, and says why."""
    if not shutil.which(machine.qemu):
        expected.cannot_run(test, "needs %s (setup/deps test)" % machine.qemu)
    try:
        return prepare(cache, machine, more_modules)
    except (GuestError, OSError) as error:
        expected.cannot_run(test, "no kernel or busybox for %s to boot: %s" % (machine.arch, error))
        raise


def add_arguments(parser) -> None:
    """The arguments every command that boots the virtual PC takes, after its own first one."""
    parser.add_argument("sim", help="adapter-sim, which plays each port's far end")
    parser.add_argument("line_report", help="line-report, built static, which reads the ports back in the guest")
    parser.add_argument("--cache", required=True, help="where Debian's kernel and busybox are kept")


@dataclasses.dataclass
class Result:
    statuses: list[int]  # the tool's exit status, each run
    stdout: str  # what the last run printed
    received: dict[int, bytes]  # every byte each served port received from the guest
    reports: dict[int, simulator.Report]  # what each port's adapter-sim made of its line
    settings: dict[int, dict[str, int]]  # the line settings left on each port that opens
    open_errors: dict[int, str]  # the ports whose open or tcgetattr failed afterwards: which, and why
    seconds: float  # the boot, the runs and the power-off
    lines: list[str] = dataclasses.field(default_factory=list)  # every "@@" line the guest printed, without "@@"
    boots: int = 1  # 2 where the first boot did not start
    machine: Machine = PC  # what it ran on

    @property
    def status(self) -> int:
        return self.statuses[-1]


def boot(guest: Guest, sim: str, tool: str, line_report: str, ports: dict[int, Port], no_uart: tuple[int, ...] = (),
         repeat: int = 1, before: str = "", files: Optional[dict[str, bytes]] = None, append: str = "",
         after: str = "", base_baud: Optional[dict[int, int]] = None, devices: tuple[str, ...] = ()) -> Result:
    """Boots the guest's virtual machine, runs the tool `repeat` times in it, and reports.

    `ports` says what adapter-sim (`sim`) plays on each of the machine's
    ports (silent where not named); the ISA ports in `no_uart` get no UART
    at all, so their device nodes stand for nothing. `base_baud` raises ports' clocks before
    the tool runs, as a faster crystal would: the guest's driver through
    TIOCSSERIAL, and QEMU's model with it (see _clocks). `before` and
    `after` are shell the guest's init runs before the tool's runs and after
    the settings are read back (their lines starting "@@" come back in
    Result.lines), `files` more files for the initramfs, and `append` more
    words for the kernel's command line, `devices` more QEMU arguments (a
    USB serial adapter, see USB_SERIAL).

    A guest that did not start (it never said it was ready, so the tool
    never ran) is booted once more, with fresh simulators; the result says
    how many boots it took. Once the tool has run, nothing is tried again.
    """
    base_baud = base_baud or {}
    clocks = _clocks(guest.machine, base_baud, no_uart)  # refused before anything starts
    before = "".join("line-report --base-baud %d /dev/ttyS%d\n" % (baud, index)
                     for index, baud in sorted(base_baud.items())) + before
    try:
        return _boot_once(guest, sim, tool, line_report, ports, repeat, before, files, append, after, clocks, devices)
    except DidNotStart:
        result = _boot_once(guest, sim, tool, line_report, ports, repeat, before, files, append, after, clocks, devices)
        result.boots = 2
        return result


def _clocks(machine: Machine, base_baud: dict[int, int], no_uart: tuple[int, ...]) -> dict[int, int]:
    """Each port's base baud, for every port with a UART; a clock no port can take is refused
    (a board's own UART runs at what the board fixes; launcher.clocks_flag: the multi-port cards share one)."""
    clocks = {index: base_baud.get(index, machine.stock_base_baud(index))
              for index in range(machine.port_count) if index not in no_uart}
    for index, baud in sorted(base_baud.items()):
        if index not in clocks:
            raise VmError("ttyS%d has no UART to clock" % index)
        if machine.card_of(index) == "board" and baud != RISCV_BOARD_BASE_BAUD:
            raise VmError("ttyS%d, the board's own UART, cannot be raised: QEMU runs it at a base baud of %d" % (
                index, RISCV_BOARD_BASE_BAUD))
    launcher.clocks_flag(machine, clocks)
    return clocks


def _boot_once(guest: Guest, sim: str, tool: str, line_report: str, ports: dict[int, Port], repeat: int,
               before: str, files: Optional[dict[str, bytes]], append: str, after: str, clocks: dict[int, int],
               devices: tuple[str, ...]) -> Result:
    machine = guest.machine
    with tempfile.TemporaryDirectory(prefix="fcp-uart-") as work:
        initrd = os.path.join(work, "initrd.gz")
        # Only a port that sends anything can leave bytes for the next run.
        drained = tuple(index for index, port in sorted(ports.items()) if port.kind != "silent" and index < 9)
        build_initramfs(guest, tool, line_report, repeat, initrd, before, files, after, drained)
        options = "console=hvc0 quiet loglevel=1 panic=-1 8250.nr_uarts=%d" % machine.port_count
        run = launcher.launch(launcher.Launch(
            machine, guest.kernel, initrd, " ".join(filter(None, [append, options])), clocks, ports, sim,
            guest.cache or os.path.dirname(guest.kernel), accelerator(guest), devices=devices))
    return _parse(run, machine)


def _parse(run: launcher.Run, machine: Machine) -> Result:
    lines = launcher.parse(run.console).lines
    if "ready" not in lines:
        why = "its console never opened" if "@@no-console" in run.console else "it never said it was ready"
        raise DidNotStart("the guest did not start, %s (%s): %s" % (why, run.why, run.console[-2000:]))
    if "end" not in lines:
        raise VmError("the guest did not report (%s): %s" % (run.why, run.console[-2000:]))
    statuses = [int(line.split()[1]) for line in lines if line.startswith("status ")]
    stdout = next(bytes.fromhex(line[7:]) for line in lines if line.startswith("stdout")).decode(errors="replace")
    settings: dict[int, dict[str, int]] = {}
    errors: dict[int, str] = {}
    for line in lines:
        found = re.match(r"port /dev/ttyS(\d+) (.*)", line)
        if found and "-error=" in found.group(2):
            errors[int(found.group(1))] = found.group(2)
        elif found:
            settings[int(found.group(1))] = parse_settings(found.group(2))
    received = {index: report.received for index, report in run.reports.items()}
    return Result(statuses, stdout, received, run.reports, settings, errors, run.seconds, lines=lines, machine=machine)


if __name__ == "__main__":
    # python3 -m tests.vm.vm prepare CACHE: fetches the kernel and busybox once,
    # before the tests that boot the virtual PC run side by side.
    import sys

    if len(sys.argv) != 3 or sys.argv[1] != "prepare":
        sys.exit("usage: python3 -m tests.vm.vm prepare CACHE")
    try:
        prepare(sys.argv[2])
    except (GuestError, OSError) as error:
        print("tests.vm.vm: no kernel or busybox to boot: %s" % error)
    sys.exit(0)
