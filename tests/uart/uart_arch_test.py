#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What ships, on its own architecture's kernel and real serial driver.

    python3 -m tests.uart.uart_arch_test ARCH DIST ADAPTER_SIM LINE_REPORT --cache DIR --check-tables FILE   (from the top)

ARCH is a Debian architecture of packaging/arches (each has its machine in
tests/vm/machines.py); DIST the folder packaging/release leaves. The binary of the
architecture's .deb, and of its musl tarball where there is one, runs
unchanged in that architecture's virtual machine under qemu-system-*, with
Debian's kernel for it; LINE_REPORT is line-report built static for it.
Where the kernel makes fewer than nine serial ports, the others are missing
nodes: the tool's open fails there without a word and the scan goes on.

The rows, for each binary: the adapter on ttyS0 at the board's own clock
(not found: the driver keeps 9600, or on the RISC-V board's UART a speed
as far from 2000000, and the adapter hears noise); on the first port whose
clock can be raised, raised (found); and on the last port that exists,
every clock raised that can be (found). Every port the scan reached is
queried as the PC's table says, and find-can-port-check from the same
package runs first and must agree with what the tool did.
"""

from __future__ import annotations

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import unittest

from tests.lib import expected
from tests.lib.arches import ARCHES
from tests.simulator.sim import Port
from tests.uart.uart_table import RAISED, Case, run_table
from tests.vm import vm

# Debian architecture -> the target its musl tarball is named for
MUSL_TARGETS = {arch.debian: arch.musl_target for arch in ARCHES.values() if arch.musl_target}


def cases(machine: vm.Machine) -> list[Case]:
    last = min(machine.port_count, expected.PORT_COUNT) - 1
    # A board's own UART runs at what the board fixes: it cannot be raised.
    can_rise = [index for index in range(machine.port_count) if machine.card_of(index) != "board"]
    first = can_rise[0]
    return [
        Case("adapter on ttyS0 at the stock clock: not found", {0: Port("adapter")}, None),
        Case("adapter on ttyS%d, clocks raised" % first, {first: Port("adapter")}, first,
             {index: RAISED for index in can_rise}),
        Case("adapter on ttyS%d, the last port there is, clocks raised" % last, {last: Port("adapter")}, last,
             {index: RAISED for index in can_rise}),
    ]


def shipped(arch: str, dist: str, work: str) -> dict[str, tuple[str, str]]:
    """The architecture's shipped binaries, unpacked into `work`: name -> the tool's path and the check's."""
    binaries = {}
    for deb in glob.glob(os.path.join(dist, "find-can-port_*_%s.deb" % arch)):
        subprocess.run(["dpkg-deb", "-x", deb, os.path.join(work, "deb")], check=True)
        folder = os.path.join(work, "deb", "usr", "bin")
        binaries[os.path.basename(deb)] = (os.path.join(folder, "find-can-port"),
                                           os.path.join(folder, "find-can-port-check"))
    if arch in MUSL_TARGETS:
        for tarball in glob.glob(os.path.join(dist, "find-can-port-*-%s.tar.gz" % MUSL_TARGETS[arch])):
            subprocess.run(["tar", "-xzf", tarball, "-C", work], check=True)
            folder = os.path.join(work, os.path.basename(tarball)[:-len(".tar.gz")], "usr", "bin")
            binaries[os.path.basename(tarball)] = (os.path.join(folder, "find-can-port"),
                                                   os.path.join(folder, "find-can-port-check"))
    return binaries


class UartArch(unittest.TestCase):
    options: argparse.Namespace

    def test_shipped_binaries(self) -> None:
        options = self.options
        machine = vm.MACHINES[options.arch]
        if not os.path.exists(options.line_report):
            expected.cannot_run(self, "no line-report for %s at %s (packaging/release builds it)"
                                % (options.arch, options.line_report))
        guest = vm.guest_for(self, options.cache, machine)
        with tempfile.TemporaryDirectory(prefix="fcp-shipped-") as work:
            binaries = shipped(options.arch, options.dist, work)
            if not binaries:
                expected.cannot_run(self, "no %s package in %s (run packaging/release)" % (options.arch, options.dist))
            print("\nuart-arch %s: %s, kernel %s, %d serial ports (ttyS0 to ttyS%d)" % (
                options.arch, " ".join(machine.board), os.path.basename(guest.kernel), machine.port_count,
                machine.port_count - 1))
            run_table(self, "uart-arch " + options.arch, guest, options.sim, options.line_report, options.check_tables,
                      [("%s: %s" % (name, case.name), tool, check, case)
                       for name, (tool, check) in sorted(binaries.items()) for case in cases(machine)])


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("arch", choices=sorted(vm.MACHINES))
    parser.add_argument("dist", help="packaging/release's build/dist")
    vm.add_arguments(parser)
    parser.add_argument("--check-tables", required=True, help="check-tables.json, the check's verdicts and their words")
    UartArch.options = parser.parse_args()
    return expected.run_tests(UartArch)


if __name__ == "__main__":
    sys.exit(main())
