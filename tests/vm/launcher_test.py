#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The launcher without a guest: how it reads a guest's report, and the QEMU command it makes for a machine.

    python3 -m tests.vm.launcher_test   (from the top of the tree)
"""

from __future__ import annotations

import dataclasses
import sys
import unittest

from tests.lib import expected
from tests.vm import launcher
from tests.vm.machines import PC, GuestError

# (what it holds, the text, lines, values, units, sections)
REPORTS = [
    ("the console's @@ lines among the kernel's, indented or ending in CR LF",
     "[    1.2] virtio\n  @@ready\r\n@@status 3\r\nnoise @@not-one\n", ["ready", "status 3"],
     {"ready": "", "status": "3"}, {}, {}),
    ("a unit's states each time it was looked at; the last of a value",
     "@@unit a.service active running\n@@x 1\n@@unit a.service failed\n@@x 2\n",
     ["unit a.service active running", "x 1", "unit a.service failed", "x 2"], {"x": "2"},
     {"a.service": [["active", "running"], ["failed"]]}, {}),
    ("what a section holds is its own, @@ lines too",
     "@@can-port /dev/ttyS2\n@@section link\n@@unit b.service active\n@@x 9\n@@section journal\nj\n",
     ["can-port /dev/ttyS2"], {"can-port": "/dev/ttyS2"}, {},
     {"link": ["@@unit b.service active", "@@x 9"], "journal": ["j"]}),
]


def devices(clocks: dict[int, int], machine=PC) -> list[str]:
    guest = launcher.Launch(machine, "kernel", "initrd", "", clocks, {}, "adapter-sim", "slots")
    command = launcher._command(guest, {index: "/dev/pts/%d" % index for index in clocks}, "work")
    return [command[at + 1] for at, word in enumerate(command) if word in ("-device", "-global", "-drive")]


CONSOLE = ["virtio-serial-pci", "virtconsole,chardev=console"]
CARDS = ["pci-serial-4x,addr=0x10,chardev1=port4,chardev2=port5,chardev3=port6,chardev4=port7",
         "pci-serial-2x,addr=0x11,chardev1=port8,chardev2=port9"]
# (what it holds, the machine, each port's base baud, QEMU's devices and globals)
COMMANDS = [
    ("a port without a UART gets no device; the cards' clock is set once",
     PC, {**dict.fromkeys((0, 1, 2), 115200), **dict.fromkeys(range(4, 10), 115200)},
     CONSOLE + ["serial.baudbase=115200"] + ["isa-serial,chardev=port%d,index=%d,baudbase=115200" % (index, index)
                                             for index in (0, 1, 2)] + CARDS),
    ("a guest with no ports has none of the cards either", PC, {}, CONSOLE),
    ("a booted system's PC: the four ISA ports at their raised clock, no cards", dataclasses.replace(PC, cards=()),
     dict.fromkeys(range(4), 2000000),
     CONSOLE + ["isa-serial,chardev=port%d,index=%d,baudbase=2000000" % (index, index) for index in range(4)]),
]


class Launcher(unittest.TestCase):
    def test_reports(self) -> None:
        for name, text, lines, values, units, sections in REPORTS:
            with self.subTest(name):
                self.assertEqual(launcher.parse(text), launcher.Report(lines, values, units, sections))

    def test_commands(self) -> None:
        for name, machine, clocks, want in COMMANDS:
            with self.subTest(name):
                self.assertEqual(devices(clocks, machine), want)

    def test_multi_port_cards_share_one_clock(self) -> None:
        with self.assertRaisesRegex(GuestError, r"share one, and cannot be raised apart \(asked for \[115200, 2000000\]\)"):
            devices({4: 115200, 8: 2000000})


if __name__ == "__main__":
    sys.exit(expected.run_tests(Launcher))
