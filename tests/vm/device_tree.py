# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""A board's device tree with its own UART's clock set: what QEMU makes, edited with dtc."""

from __future__ import annotations

import os
import re
import subprocess

from tests.vm.machines import Machine, VmError


def with_uart_clock(machine: Machine, uartclk: int, work: str) -> str:
    """The board's device tree with its own UART's clock at `uartclk`."""
    dtb, dts = os.path.join(work, "board.dtb"), os.path.join(work, "board.dts")
    board = list(machine.board)
    board[board.index("-machine") + 1] += ",dumpdtb=" + dtb
    subprocess.run([machine.qemu, *board, "-m", "256", "-smp", "1", "-nodefaults", "-display", "none"],
                   check=True, capture_output=True)
    subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", "-o", dts, dtb], check=True, capture_output=True)
    with open(dts) as source:
        text = source.read()
    node = re.search(r"serial@[0-9a-f]+ \{[^}]*\}", text)
    if not node or "clock-frequency" not in node.group(0):
        raise VmError("the board's device tree has no UART clock to raise")
    # dtc may show the four bytes of the clock as a string: replace whatever it shows.
    patched, count = re.subn(r"clock-frequency = [^;]*;", "clock-frequency = <%#x>;" % uartclk, node.group(0))
    if count != 1:
        raise VmError("the board's UART node has no single clock-frequency: %s" % node.group(0))
    with open(dts, "w") as out:
        out.write(text.replace(node.group(0), patched))
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, dts], check=True, capture_output=True)
    return dtb
