# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Starts every guest the tests boot (launch), and reads what it reports (parse).

A description (Launch) names the machine (machines.py), its kernel, initramfs, disks and command line, and what
adapter-sim plays on each port. Each port's host end is a pty served by adapter-sim, which plays the sandbox's ptys
too; QEMU opens its slave with the serial backend, which puts the guest UART's speed and frame on it, so the simulated
adapter hears only a line at 2000000 8N1, as a real one. QEMU's UART model runs at the clock the guest is told of:
each ISA port's baudbase, a single-port PCI card's; the multi-port cards share the serial model's (-global); a board's
own UART (RISC-V) runs at the base baud its board fixes, which the device tree is made to say. The console is a
virtio console (hvc0) on QEMU's standard output, none of the serial ports.

Every guest waits for one of the machine's guest slots, then has its description's timeout to power off. It reports
in "@@" lines, on its console or in a file on its disk. Nothing here opens a serial port of this machine.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import os
import subprocess
import tempfile
import threading
import time
from typing import Callable, Iterator, Optional

from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import device_tree
from tests.vm.machines import CARD_PORTS, DidNotStart, GuestError, Machine, usable_cpus

# Far above what a boot takes (3 to 15 s under TCG for the small guests, 45 s
# with 11 of them on 2 CPUs): a guest that needs this long is stuck, not slow.
BOOT_TIMEOUT_S = 300
QEMU_NICENESS = 10
# Guests at once on this machine, whichever test starts them: one per CPU
# this process may use, and no more than the boot tests ran side by side
# before they shared them (three, two guests each).
MOST_GUESTS = 6

OnConsole = Callable[[bytes, dict[int, subprocess.Popen]], None]


@dataclasses.dataclass(frozen=True)
class Launch:
    """One guest: what QEMU boots, and what plays each of its serial ports."""

    machine: Machine
    kernel: str
    initrd: str
    append: str  # the kernel's command line
    clocks: dict[int, int]  # each port's base baud; a port not named gets no UART
    ports: dict[int, Port]  # what adapter-sim plays on a port (silent where not named)
    sim: str  # adapter-sim
    slots: str  # the folder of guest slots it waits for
    accel: str = "tcg"
    memory_mb: int = 256
    disks: tuple[str, ...] = ()  # raw images, /dev/vda first
    devices: tuple[str, ...] = ()  # more of QEMU's arguments
    timeout_s: int = BOOT_TIMEOUT_S


@dataclasses.dataclass
class Run:
    console: str  # all the guest's console printed
    reports: dict[int, simulator.Report]  # what each port's adapter-sim made of its line
    seconds: float  # from its slot to its power-off
    status: int  # QEMU's exit status
    why: str  # that and its error output, for a message


@dataclasses.dataclass
class Report:
    """A guest's "@@WORD rest" lines (each without "@@", in `lines`; the last of each word in `values`; "@@unit
    NAME STATES..." also in `units`, each time a unit was looked at) and the "@@section NAME" blocks that follow them."""

    lines: list[str]
    values: dict[str, str]
    units: dict[str, list[list[str]]]
    sections: dict[str, list[str]]


def parse(text: str) -> Report:
    report = Report([], {}, {}, {})
    section = None
    for line in text.splitlines():
        if line.startswith("@@section "):
            section = report.sections.setdefault(line.split()[1], [])
        elif section is not None:
            section.append(line)
        elif line.strip().startswith("@@"):
            report.lines.append(line.strip()[2:])
            word, _, rest = report.lines[-1].partition(" ")
            if word == "unit":
                unit, *states = rest.split()
                report.units.setdefault(unit, []).append(states)
            else:
                report.values[word] = rest
    return report


def slot_count() -> int:
    """How many guests run at once."""
    return max(1, min(MOST_GUESTS, usable_cpus()))


@contextlib.contextmanager
def guest_slot(folder: str) -> Iterator[None]:
    """One of the machine's guest slots (lock files in `folder`, a cache the tests share), held while the block
    runs: tests run side by side, and their guests never outnumber the CPUs."""
    os.makedirs(folder, exist_ok=True)
    while True:
        for number in range(slot_count()):
            with open(os.path.join(folder, "guest-slot-%d" % number), "w") as slot:
                try:
                    fcntl.flock(slot, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue
                yield
                return
        time.sleep(0.5)


def clocks_flag(machine: Machine, clocks: dict[int, int]) -> list[str]:
    """QEMU's argument that runs the multi-port cards' UART models at their ports' base baud.

    An ISA port and a single-port PCI card have a baudbase of their own. A
    multi-port card has none: its ports take the serial model's default,
    set for every such port at once (-global serial.baudbase), so they must
    all ask for the same.
    """
    shared = {baud for index, baud in clocks.items() if machine.card_of(index) in ("pci-serial-2x", "pci-serial-4x")}
    if len(shared) > 1:
        raise GuestError("the ports of QEMU's multi-port PCI cards have no base baud of their own: they share one, "
                         "and cannot be raised apart (asked for %s)" % sorted(shared))
    return ["-global", "serial.baudbase=%d" % shared.pop()] if shared else []


def _command(guest: Launch, slaves: dict[int, str], work: str) -> list[str]:
    machine, clocks = guest.machine, guest.clocks
    command = [machine.qemu, "-accel", guest.accel, *machine.board, "-m", str(guest.memory_mb), "-smp", "1",
               "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot", "-kernel", guest.kernel,
               "-initrd", guest.initrd, "-append", guest.append, "-chardev", "stdio,id=console",
               "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=console"]
    for disk in guest.disks:
        command += ["-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % disk]
    command += clocks_flag(machine, clocks) + list(guest.devices)
    for index, slave in sorted(slaves.items()):
        command += ["-chardev", "serial,id=port%d,path=%s" % (index, slave)]
    if machine.board_uart:
        # The device tree tells the guest the clock QEMU's model runs at.
        command += ["-serial", "chardev:port0", "-dtb", device_tree.with_uart_clock(machine, 16 * clocks[0], work)]
    for index in range(int(machine.board_uart), int(machine.board_uart) + machine.isa_ports):
        if index in clocks:
            command += ["-device", "isa-serial,chardev=port%d,index=%d,baudbase=%d" % (index, index, clocks[index])]
    first = int(machine.board_uart) + machine.isa_ports
    for slot, card in enumerate(machine.cards, start=0x10):
        chardevs = ["chardev%d=port%d" % (number, index)
                    for number, index in enumerate(range(first, first + CARD_PORTS[card]), start=1)]
        if card == "pci-serial" and first in clocks:
            chardevs = ["chardev=port%d" % first, "baudbase=%d" % clocks[first]]
        if first in clocks:  # a card is there whole, or left out
            command += ["-device", "%s,addr=%#x,%s" % (card, slot, ",".join(chardevs))]
        first += CARD_PORTS[card]
    return command


def launch(guest: Launch, on_console: Optional[OnConsole] = None) -> Run:
    """Boots the guest once it has a slot, and waits for it to power off.

    on_console, if given, sees each line the console prints, with the ports'
    adapter-sim processes. A guest still running at its timeout is killed:
    DidNotStart if it never said "@@ready", else GuestError.
    """
    with guest_slot(guest.slots), tempfile.TemporaryDirectory(prefix="fcp-guest-") as work:
        started = time.monotonic()
        servers: dict[int, subprocess.Popen] = {}
        try:
            slaves = {}
            for index in sorted(guest.clocks):
                try:
                    servers[index], slaves[index] = simulator.start(guest.sim, guest.ports.get(index, Port()), uart=True)
                except simulator.SimError as error:
                    raise GuestError(str(error)) from None
            with open(os.path.join(work, "stderr"), "w+b") as errors:
                # A real adapter has a processor of its own: the simulators
                # must not wait behind the emulator for a CPU, so QEMU yields.
                qemu = subprocess.Popen(_command(guest, slaves, work), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=errors,
                                        preexec_fn=lambda: os.nice(QEMU_NICENESS))
                console: list[bytes] = []

                def watch() -> None:
                    assert qemu.stdout is not None
                    for line in qemu.stdout:
                        console.append(line)
                        if on_console is not None:
                            on_console(line, servers)

                watcher = threading.Thread(target=watch, daemon=True)
                watcher.start()
                try:
                    qemu.wait(timeout=guest.timeout_s)
                except subprocess.TimeoutExpired:
                    qemu.kill()
                    qemu.wait()
                    text = b"".join(console).decode(errors="replace")
                    kind = GuestError if "@@ready" in text else DidNotStart
                    raise kind("the guest did not power off within %d s: %s" % (guest.timeout_s, text[-3000:])) from None
                watcher.join(timeout=10)
                errors.seek(0)
                why = "qemu exit %d: %s" % (qemu.returncode, errors.read().decode(errors="replace")[-2000:])
            reports = {index: simulator.stop(server) for index, server in servers.items()}
            servers.clear()
            return Run(b"".join(console).decode(errors="replace"), reports, time.monotonic() - started, qemu.returncode,
                       why)
        finally:
            for server in servers.values():
                server.kill()
                server.wait()
