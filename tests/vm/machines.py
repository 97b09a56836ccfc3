# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The virtual machines the harness boots, and what every part of it shares.

Each architecture's board, emulator, Debian kernel and serial ports
(MACHINES); the guest prepared for one (Guest); and the harness's errors.
"""

from __future__ import annotations

import dataclasses
import os

from tests.lib.arches import ARCHES

PORT_COUNT = 10  # ttyS0-ttyS9 on the PC: one past the tool's last port
DEFAULT_BASE_BAUD = 115200  # a PC COM port's, and QEMU's PCI cards'
# The modules Debian's kernel needs for a virtio console (their own
# dependencies are read from them and loaded first).
MODULES = ("virtio_pci", "virtio_console")
CARD_PORTS = {"pci-serial": 1, "pci-serial-2x": 2, "pci-serial-4x": 4}
# QEMU's RISC-V board builds its UART with this base baud, whatever its
# device tree says (3686400 Hz there, a base baud of 230400).
RISCV_BOARD_BASE_BAUD = 399193


class GuestError(Exception):
    """A guest, or what it boots, could not be made, did not power off or did not report."""


class DidNotStart(GuestError):
    """The guest never reached the point where it runs the tool: a boot to try again."""


VmError = GuestError  # as the uart tests name it


def guest_file(name: str, kind: str = "vm") -> str:
    """A file the guests run, from tests/KIND/guest: its text."""
    with open(os.path.join(os.path.dirname(os.path.dirname(__file__)), kind, "guest", name)) as source:
        return source.read()


def usable_cpus() -> int:
    """The CPUs this process may run on (os.cpu_count() counts the machine's, whatever the affinity)."""
    return len(os.sched_getaffinity(0))


@dataclasses.dataclass(frozen=True)
class Machine:
    """One architecture's virtual machine: its emulator, board, Debian kernel and serial ports."""

    arch: str  # Debian's name for it
    qemu: str
    board: tuple[str, ...]  # -machine and -cpu
    kernel: str  # the package that depends on the current kernel
    isa_ports: int  # ISA COM ports, ttyS0 up
    cards: tuple[str, ...]  # PCI serial cards, whose ports follow
    modules: tuple[str, ...] = MODULES  # what the kernel needs for the virtio console, where not built in
    board_uart: bool = False  # the board's own UART (MMIO, in the device tree) is ttyS0, before the ISA ports
    suite: str = ""  # the Debian release its kernel comes from, where not the machine's own
    # The board's serial devices that are no ttyS, which find-can-port never
    # scans: their names and drivers.
    unscanned: tuple[tuple[str, str], ...] = ()

    @property
    def port_count(self) -> int:
        return int(self.board_uart) + self.isa_ports + sum(CARD_PORTS[card] for card in self.cards)

    def stock_base_baud(self, index: int) -> int:
        """The base baud a port has unless a test raises it."""
        return RISCV_BOARD_BASE_BAUD if self.board_uart and index == 0 else DEFAULT_BASE_BAUD

    def card_of(self, index: int) -> str:
        """What carries a port: "board", "isa" or the PCI card's QEMU name."""
        if self.board_uart and index == 0:
            return "board"
        first = int(self.board_uart) + self.isa_ports
        if index < first:
            return "isa"
        for card in self.cards:
            if index < first + CARD_PORTS[card]:
                return card
            first += CARD_PORTS[card]
        raise IndexError(index)


# The PC: the four ISA COM ports, then a 4-port and a 2-port PCI card.
PC = Machine("amd64", ARCHES["amd64"].system_qemu, ("-machine", "pc"), "linux-image-amd64", 4,
             ("pci-serial-4x", "pci-serial-2x"))
# ARM boards with PCI serial cards: Debian's arm64 kernel makes four 8250
# ports at most, its armhf (LPAE) kernel five.
ARM64 = Machine("arm64", ARCHES["arm64"].system_qemu, ("-machine", "virt", "-cpu", "cortex-a57"), "linux-image-arm64", 0,
                ("pci-serial-4x",), unscanned=(("ttyAMA0", "uart-pl011"),))
ARMHF = Machine("armhf", ARCHES["armhf"].system_qemu, ("-machine", "virt,highmem=off", "-cpu", "cortex-a15"),
                "linux-image-armmp-lpae", 0, ("pci-serial-4x", "pci-serial"))
# A 32-bit PC, laid out as the 64-bit one.
PC32 = Machine("i386", ARCHES["i386"].system_qemu, ("-machine", "pc"), "linux-image-686", 4, ("pci-serial-4x", "pci-serial-2x"))
# A RISC-V board: its own ns16550a is ttyS0 (OpenSBI prints its banner
# there first), PCI cards give ttyS1 to ttyS3 (the kernel makes four 8250
# ports). Debian 12 has no riscv64 kernel: Debian 13's, whose virtio
# drivers are built in.
RISCV64 = Machine("riscv64", ARCHES["riscv64"].system_qemu, ("-machine", "virt", "-bios", "default"), "linux-image-riscv64",
                  0, ("pci-serial-2x", "pci-serial"), modules=(), board_uart=True, suite="trixie")
MACHINES = {machine.arch: machine for machine in (PC, PC32, ARM64, ARMHF, RISCV64)}
# The table of architectures and the machines name the same ones.
assert sorted(MACHINES) == sorted(ARCHES), "packaging/arches and tests/vm/machines.py name other architectures"


@dataclasses.dataclass
class Guest:
    kernel: str
    modules: list[str]  # paths, in load order
    busybox: str
    machine: Machine = PC
    cache: str = ""  # where they were kept, and the guests' slots are
