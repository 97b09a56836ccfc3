#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""CI's console guard reads the 8250 driver's table wherever the kernel keeps it.

    python3 -m tests.scripts.console_guard_test CONSOLE_TX   (from the top of the tree)

.ci/console-tx runs on made roots: a console list (/proc/consoles, the
console's active file or both), the driver's table under its old name or its
newer one, or none. Where a console is a ttyS port, it prints that port's
sent bytes or fails with 4; it never prints nothing for a serial console.
"""

import os
import subprocess
import sys
import tempfile
import unittest

from tests.lib import expected

TABLE = """serinfo:1.0 driver revision:
0: uart:16550A port:000003F8 irq:4 tx:1234 rx:56 RTS|DTR
1: uart:16550A port:000002F8 irq:3 tx:0 rx:0
2: uart:unknown port:000003E8 irq:4
3: uart:16550A port:000002E8 irq:3 tx:77 rx:0
"""
CONSOLES_S0 = "ttyS0                -W- (EC p a)    4:64\n"
CONSOLES_TTY0 = "tty0                 -WU (EC p  )    4:1\n"
CONSOLES_S1_S3 = "ttyS3                -W- (E  p a)    4:67\nttyS1                -W- (EC p a)    4:65\n"
# A name that only starts like a serial port's, and one past the driver's ports.
CONSOLES_LOOKALIKE = "ttyS0x               -W- (EC p a)    4:64\nttySAC0              -W- (EC p a)  204:64\n"


# name, files of the made root, status, standard output
CASES = [
    ("console on ttyS0, the older table's name", {"proc/consoles": CONSOLES_S0, "proc/tty/driver/serial": TABLE},
     0, "ttyS0 1234\n"),
    ("console on ttyS0, the newer table's name", {"proc/consoles": CONSOLES_S0, "proc/tty/driver/serial_8250": TABLE},
     0, "ttyS0 1234\n"),
    ("only the console's active file names it", {"sys/class/tty/console/active": "tty0 ttyS0\n",
                                                 "proc/tty/driver/serial_8250": TABLE}, 0, "ttyS0 1234\n"),
    ("two serial consoles, each its count", {"proc/consoles": CONSOLES_S1_S3, "proc/tty/driver/serial_8250": TABLE},
     0, "ttyS1 0\nttyS3 77\n"),
    ("console on ttyS0, no table at all", {"proc/consoles": CONSOLES_S0}, 4, ""),
    ("console on ttyS0, the table a folder", {"proc/consoles": CONSOLES_S0, "proc/tty/driver/serial/x": ""}, 4, ""),
    ("console on a port with no UART (no tx field)", {"proc/consoles": "ttyS2   -W- (EC p a)    4:66\n",
                                                     "proc/tty/driver/serial": TABLE}, 4, ""),
    ("console on a port the table lacks", {"proc/consoles": "ttyS9   -W- (EC p a)    4:73\n",
                                          "proc/tty/driver/serial": TABLE}, 4, ""),
    ("no console list at all", {"proc/tty/driver/serial": TABLE}, 4, ""),
    ("console on tty0: nothing to guard", {"proc/consoles": CONSOLES_TTY0, "proc/tty/driver/serial": TABLE}, 1, ""),
    ("console on tty0, no table: nothing to guard", {"proc/consoles": CONSOLES_TTY0}, 1, ""),
    ("names like a ttyS port's are not one", {"proc/consoles": CONSOLES_LOOKALIKE, "proc/tty/driver/serial": TABLE},
     1, ""),
]


class ConsoleGuard(unittest.TestCase):
    guard: str

    def test_made_roots(self) -> None:
        for name, files, status, stdout in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as out:
                        out.write(text)
                done = subprocess.run([self.guard, root], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout), (status, stdout), done.stderr)
                # A failure says why; the other answers say nothing on standard error.
                self.assertEqual(bool(done.stderr), status == 4, done.stderr)

    def test_usage(self) -> None:
        for arguments in (["--bogus"], ["/", "/"]):
            with self.subTest(" ".join(arguments)):
                done = subprocess.run([self.guard, *arguments], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", "usage: .ci/console-tx [ROOT]\n"))


def main() -> int:
    ConsoleGuard.guard = os.path.abspath(sys.argv[1])
    return expected.run_tests(ConsoleGuard)


if __name__ == "__main__":
    sys.exit(main())
