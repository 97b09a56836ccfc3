# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Small virtual machines with real 16550 UARTs on the ports the tool scans.

QEMU boots Debian's own kernel for one architecture (MACHINES below; the PC
with KVM where it works, everything else under TCG) with an initramfs built
here: busybox, the installed find-can-port
unchanged, and line-report, which reads back the settings the tool left. On
the PC the four ISA COM ports are /dev/ttyS0 to ttyS3 (16550A, base baud
115200), and a 4-port and a 2-port PCI serial card ttyS4 to ttyS9. The host
end of each port is a pty served by adapter-sim, the same simulator that
plays the sandbox's ptys; QEMU opens its slave with the serial backend,
which puts the guest UART's speed and frame on it, so the simulated adapter
hears only a line at 2000000 8N1, as a real one. It records every byte the
guest sent and plays its mode: an adapter that answers each query after a
delay, a silent port, junk, an echo. The guest's console, which carries the
results back, is a virtio console (hvc0), none of the serial ports.

QEMU's UART model runs at the clock the guest is told of: each ISA port's
baudbase, a single-port PCI card's baudbase; the multi-port cards have none
of their own, so their ports share the serial model's (-global), and a
board's own UART (RISC-V) runs at the base baud its board fixes, which the
device tree is made to say. A port that cannot be given a clock is refused.

Nothing here opens a serial port of this machine: QEMU talks only to the
ptys, and the tool runs only inside the guest.

This module makes QEMU's command and reads its result (boot). The rest of
the harness, each its own job: machines.py (the boards and their ports),
apt.py (Debian's kernel and busybox, through the machine's apt or one of
the test's own), initramfs.py (the guest's files and init), device_tree.py
(a board's device tree with its UART's clock set), accel.py (KVM or TCG).
"""

from __future__ import annotations

import dataclasses
import os
import re
import shutil
import subprocess
import tempfile
import time
from typing import Optional

from tests.lib.expected import parse_settings
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import device_tree
from tests.vm.accel import accelerator
from tests.vm.apt import prepare
from tests.vm.initramfs import build_initramfs
from tests.vm.machines import (ARM64, ARMHF, CARD_PORTS, DEFAULT_BASE_BAUD, MACHINES, PC, PC32, PORT_COUNT,
                               RISCV64, RISCV_BOARD_BASE_BAUD, DidNotStart, Guest, Machine, VmError, usable_cpus)

# What the tables and the other tests take from here.
__all__ = ["ARM64", "ARMHF", "CARD_PORTS", "DEFAULT_BASE_BAUD", "MACHINES", "PC", "PC32", "PORT_COUNT", "RISCV64",
           "RISCV_BOARD_BASE_BAUD", "DidNotStart", "Guest", "Machine", "VmError", "usable_cpus", "accelerator",
           "prepare", "build_initramfs", "add_arguments", "boot", "Result", "USB_SERIAL", "USB_SERIAL_MODULES"]
# Far above what a boot takes (3 to 15 s under TCG, 45 s with 11 guests on
# 2 CPUs): a guest that needs this long is stuck, not slow.
BOOT_TIMEOUT_S = 300
QEMU_NICENESS = 10
# A USB serial adapter on the PC (QEMU's is an FTDI FT232, 0403:6001, which
# the kernel's ftdi_sio makes /dev/ttyUSB0), with nothing on its far end,
# and the modules that drive it. QEMU plugs it in only once its far end has
# opened, which a null one never does: always-plugged.
USB_SERIAL = ("-device", "qemu-xhci,id=xhci", "-chardev", "null,id=usbserial",
              "-device", "usb-serial,bus=xhci.0,chardev=usbserial,always-plugged=on")
USB_SERIAL_MODULES = ("xhci-pci", "ftdi_sio")  # as the files are named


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
    _clocks(guest.machine, base_baud, no_uart)  # refused before anything starts
    before = "".join("line-report --base-baud %d /dev/ttyS%d\n" % (baud, index)
                     for index, baud in sorted(base_baud.items())) + before
    try:
        return _boot_once(guest, sim, tool, line_report, ports, no_uart, repeat, before, files, append, after,
                          base_baud, devices)
    except DidNotStart:
        result = _boot_once(guest, sim, tool, line_report, ports, no_uart, repeat, before, files, append, after,
                            base_baud, devices)
        result.boots = 2
        return result


def _clocks(machine: Machine, base_baud: dict[int, int], no_uart: tuple[int, ...]) -> tuple[list[str], dict[int, int]]:
    """QEMU's arguments that run its UART models at each port's base baud, and each port's base baud.

    An ISA port and a single-port PCI card have a baudbase of their own. A
    multi-port card has none: its ports take the serial model's default,
    set for every such port at once (-global serial.baudbase), so they must
    all ask for the same. A board's own UART runs at what the board fixes.
    """
    clocks = {index: base_baud.get(index, machine.stock_base_baud(index))
              for index in range(machine.port_count) if index not in no_uart}
    for index, baud in sorted(base_baud.items()):
        if index not in clocks:
            raise VmError("ttyS%d has no UART to clock" % index)
        if machine.card_of(index) == "board" and baud != RISCV_BOARD_BASE_BAUD:
            raise VmError("ttyS%d, the board's own UART, cannot be raised: QEMU runs it at a base baud of %d" % (
                index, RISCV_BOARD_BASE_BAUD))
    shared = {baud for index, baud in clocks.items() if machine.card_of(index) in ("pci-serial-2x", "pci-serial-4x")}
    if len(shared) > 1:
        raise VmError("the ports of QEMU's multi-port PCI cards have no base baud of their own: they share one, "
                      "and cannot be raised apart (asked for %s)" % sorted(shared))
    return (["-global", "serial.baudbase=%d" % shared.pop()] if shared else []), clocks


def _boot_once(guest: Guest, sim: str, tool: str, line_report: str, ports: dict[int, Port], no_uart: tuple[int, ...],
               repeat: int, before: str, files: Optional[dict[str, bytes]], append: str, after: str,
               base_baud: dict[int, int], devices: tuple[str, ...]) -> Result:
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="fcp-uart-")
    servers: dict[int, subprocess.Popen] = {}
    try:
        initrd = os.path.join(work, "initrd.gz")
        # Only a port that sends anything can leave bytes for the next run.
        drained = tuple(index for index, port in sorted(ports.items()) if port.kind != "silent" and index < 9)
        build_initramfs(guest, tool, line_report, repeat, initrd, before, files, after, drained)
        machine = guest.machine
        options = "console=hvc0 quiet loglevel=1 panic=-1 8250.nr_uarts=%d" % machine.port_count
        command = [machine.qemu, "-accel", accelerator(guest), *machine.board, "-m", "256", "-smp", "1", "-nodefaults",
                   "-no-user-config", "-display", "none", "-no-reboot", "-kernel", guest.kernel, "-initrd", initrd,
                   "-append", " ".join(filter(None, [append, options])),
                   "-chardev", "stdio,id=console", "-device", "virtio-serial-pci",
                   "-device", "virtconsole,chardev=console"]
        shared, clocks = _clocks(machine, base_baud, no_uart)
        command += shared + list(devices)
        for index in range(machine.port_count):
            if index in no_uart:
                continue
            try:
                servers[index], slave = simulator.start(sim, ports.get(index, Port()), uart=True)
            except simulator.SimError as error:
                raise VmError(str(error)) from None
            command += ["-chardev", "serial,id=port%d,path=%s" % (index, slave)]
        if machine.board_uart:
            # The device tree tells the guest the clock QEMU's model runs at.
            command += ["-serial", "chardev:port0", "-dtb", device_tree.with_uart_clock(machine, 16 * clocks[0], work)]
        for index in range(int(machine.board_uart), int(machine.board_uart) + machine.isa_ports):
            if index not in no_uart:
                command += ["-device", "isa-serial,chardev=port%d,index=%d,baudbase=%d" % (index, index, clocks[index])]
        first = int(machine.board_uart) + machine.isa_ports
        for slot, card in enumerate(machine.cards, start=0x10):
            chardevs = ["chardev%d=port%d" % (number, index)
                        for number, index in enumerate(range(first, first + CARD_PORTS[card]), start=1)]
            if card == "pci-serial":
                chardevs = ["chardev=port%d" % first, "baudbase=%d" % clocks[first]]
            command += ["-device", "%s,addr=%#x,%s" % (card, slot, ",".join(chardevs))]
            first += CARD_PORTS[card]
        try:
            # A real adapter has a processor of its own: the simulators
            # must not wait behind the emulator for a CPU, so QEMU yields.
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_TIMEOUT_S,
                                  preexec_fn=lambda: os.nice(QEMU_NICENESS))
        except subprocess.TimeoutExpired as timed_out:
            console = (timed_out.stdout or b"").decode(errors="replace")
            kind = VmError if "@@ready" in console else DidNotStart
            raise kind("the virtual PC did not power off within %d s: %s" % (BOOT_TIMEOUT_S, console[-2000:])) from None
        reports = {index: simulator.stop(server) for index, server in servers.items()}
        servers.clear()
        return _parse(done, reports, time.monotonic() - started, machine)
    finally:
        for server in servers.values():
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def _parse(done: subprocess.CompletedProcess, reports: dict[int, simulator.Report], seconds: float,
           machine: Machine) -> Result:
    console = done.stdout.decode(errors="replace")
    lines = [line.strip()[2:] for line in console.splitlines() if line.strip().startswith("@@")]
    if "ready" not in lines:
        why = "its console never opened" if "@@no-console" in console else "it never said it was ready"
        raise DidNotStart("the guest did not start, %s (qemu exit %d): %s %s" % (
            why, done.returncode, console[-2000:], done.stderr.decode(errors="replace")[-2000:]))
    if "end" not in lines:
        raise VmError("the guest did not report (qemu exit %d): %s %s" % (
            done.returncode, console[-2000:], done.stderr.decode(errors="replace")[-2000:]))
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
    received = {index: report.received for index, report in reports.items()}
    return Result(statuses, stdout, received, reports, settings, errors, seconds, lines=lines, machine=machine)


if __name__ == "__main__":
    # python3 -m tests.vm.vm prepare CACHE: fetches the kernel and busybox once,
    # before the tests that boot the virtual PC run side by side.
    import sys

    if len(sys.argv) != 3 or sys.argv[1] != "prepare":
        sys.exit("usage: python3 -m tests.vm.vm prepare CACHE")
    try:
        prepare(sys.argv[2])
    except (VmError, OSError) as error:
        print("tests.vm.vm: no kernel or busybox to boot: %s" % error)
    sys.exit(0)
