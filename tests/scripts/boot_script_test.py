#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""find-can-port-boot, the boot's scan, with stand-ins for find-can-port-path and udevadm: one row per case.

    python3 -m tests.scripts.boot_script_test BOOT_SCRIPT BINDIR VERSION   (from the top, as root)

The installed script (its find-can-port-path's folder, BINDIR, made the
stand-ins'; VERSION the package's) runs under dash in a private mount namespace
whose /run is a fresh tmpfs and whose /dev/kmsg is a plain file, so neither
this machine's /run/can-port nor its kernel's log is touched; nothing opens
a port. The stand-in find-can-port-path records its arguments and exits
with the row's status; the stand-in udevadm records its arguments and has
`wait` or not, as systemd 251 and later or earlier. Each row holds the exit
status, the arguments the wrapper got, udevadm's, the lines printed and
/run/can-port afterwards. Needs root (the mount namespace) and dash; under
CI=true a test that cannot run is a failure. The whole boot is
tests/system/boot_test.py's.
"""

from __future__ import annotations

import dataclasses
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Optional

from tests.lib import expected

PORTS = " ".join(sorted(glob.glob("/sys/class/tty/ttyS[0-8]")))  # this machine's, only named to udevadm
WAITED = "waiting for udev to set up %s (udevadm wait)" % PORTS
SETTLED = "waiting for udev to set up %s (udevadm settle: this udevadm has no wait command)" % PORTS
FOUND = "the CAN adapter answered on /dev/ttyS4 (/run/can-port)"
BAD_SCANS = "FIND_CAN_PORT_SCANS=%s is not a number of scans from 1 to 1000: scanning 3 times a round"
BAD_WAIT = "FIND_CAN_PORT_WAIT=%s is not a number of seconds from 0 to 3600: not waiting (0)"
REFUSED = "not scanning for the CAN adapter: a scan is not safe here (the lines above say why)"
CANNOT_TELL = "not scanning for the CAN adapter: cannot tell whether a scan is safe here (the lines above say why)"
USAGE = ("usage: find-can-port-boot [--kmsg] [--no-udev-wait]", "       find-can-port-boot -h | --help | --version")
HELP_TAIL = ("The boot's scan: leaves the CAN adapter's path in /run/can-port.",
             "  --kmsg          every message to the kernel's log (for an initramfs)",
             "  --no-udev-wait  scan without waiting for udev to set up the ports",
             "  -h, --help      show this and exit",
             "  --version       show the version and exit",
             "Settings, from the environment: FIND_CAN_PORT_SCANS (1 to 1000, default 3),",
             "FIND_CAN_PORT_WAIT (seconds, 0 to 3600, default 0).",
             "Exit status:",
             "  0  the path is in /run/can-port (found, or kept from the initramfs)",
             "  1  not found: no adapter answered, or there is no port it may open",
             "  2  could not run: a usage error, find-can-port-path missing or failing,",
             "     /run/can-port not written",
             "  3  not scanning: a scan is not safe here (a console or a login prompt)",
             "  4  not scanning: cannot tell whether a scan is safe here")

# The stand-ins for find-can-port-path and udevadm, and what runs in the
# namespace (tests/scripts/stand-ins).
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand-ins")


@dataclasses.dataclass
class Row:
    name: str
    settings: dict[str, str] = dataclasses.field(default_factory=dict)
    status: int = 0  # the stand-in find-can-port-path's
    want_status: int = 0
    want_path_args: Optional[str] = "--wait 0 3"  # None: not called
    want_lines: tuple[str, ...] = (WAITED, FOUND)
    want_file: Optional[str] = "/dev/ttyS4"
    options: tuple[str, ...] = ()
    has_wait: bool = True  # udevadm wait exists (systemd 251 and later)
    left: Optional[str] = None  # /run/can-port before it runs (the initramfs found it)
    want_udevadm: Optional[str] = "wait --help|wait --timeout=60 " + PORTS


ROWS = [
    Row("defaults: 3 scans, no wait; the path written"),
    Row("the settings passed on", {"FIND_CAN_PORT_SCANS": "7", "FIND_CAN_PORT_WAIT": "20"}, want_path_args="--wait 20 7"),
    Row("the limits taken", {"FIND_CAN_PORT_SCANS": "1000", "FIND_CAN_PORT_WAIT": "3600"},
        want_path_args="--wait 3600 1000"),
    Row("empty settings are the defaults", {"FIND_CAN_PORT_SCANS": "", "FIND_CAN_PORT_WAIT": ""}),
    *[Row("FIND_CAN_PORT_SCANS=%r: said, and 3 used" % value, {"FIND_CAN_PORT_SCANS": value},
          want_lines=(BAD_SCANS % value, WAITED, FOUND))
      for value in ("0", "1001", "010", "abc", " 5", "-1", "3 4", "99999999999999999999", "$(touch /x)", "٣")],
    *[Row("FIND_CAN_PORT_WAIT=%r: said, and 0 used" % value, {"FIND_CAN_PORT_WAIT": value},
          want_lines=(BAD_WAIT % value, WAITED, FOUND))
      for value in ("3601", "-1", "1e3", "07", "10s", "99999999999999999999")],
    Row("no adapter: 1, nothing written", status=1, want_status=1, want_file=None,
        want_lines=(WAITED, "no CAN adapter found (3 scans a round, 0 s of waiting)")),
    Row("a scan not safe: 3, the reasons passed on, nothing written", status=3, want_status=3, want_file=None,
        want_lines=(WAITED, "find-can-port-path: not scanning: /dev/ttyS0 is a console", REFUSED)),
    Row("the wrapper could not run: 2", status=2, want_status=2, want_file=None,
        want_lines=(WAITED, "find-can-port-path could not run (exit status 2)")),
    Row("a path the initramfs left is kept: no wait, no scan", left="/dev/ttyS1", want_path_args=None,
        want_file="/dev/ttyS1", want_udevadm=None,
        want_lines=("keeping /dev/ttyS1 in /run/can-port (the initramfs found it); not scanning again",)),
    Row("udevadm without wait (systemd before 251): settle, and the journal says so", has_wait=False,
        want_udevadm="wait --help|settle --timeout=60", want_lines=(SETTLED, FOUND)),
    Row("--no-udev-wait (the initramfs): udevadm not run", options=("--no-udev-wait",), want_udevadm=None,
        want_lines=(FOUND,)),
    Row("--kmsg: every line to the kernel's log, the wrapper's too", options=("--kmsg", "--no-udev-wait"),
        status=3, want_status=3, want_file=None, want_udevadm=None,
        want_lines=("find-can-port-path: not scanning: /dev/ttyS0 is a console", "find-can-port: " + REFUSED)),
    Row("cannot tell whether a scan is safe: 4, the reasons passed on, nothing written", status=4, want_status=4,
        want_file=None, want_lines=(WAITED, "find-can-port-path: not scanning: /proc/consoles cannot be read",
                                    CANNOT_TELL)),
    # The command line: nothing run, nothing written; errors and the usage on standard error.
    *[Row("%s: %d, nothing run" % (" ".join(options), status), options=options, want_status=status,
          want_path_args=None, want_udevadm=None, want_file=None, want_lines=lines)
      for options, status, lines in (
          (("--scan",), 2, ("find-can-port-boot: unrecognized option '--scan'",) + USAGE),
          (("--kmsg=1",), 2, ("find-can-port-boot: option '--kmsg' doesn't allow an argument",) + USAGE),
          (("--no-udev-wait", "--no-udev-wait"), 2,
           ("find-can-port-boot: option '--no-udev-wait' given twice",) + USAGE),
          (("now",), 2, ("find-can-port-boot: unexpected argument 'now'",) + USAGE),
          (("--", "--no-udev-wait"), 2, ("find-can-port-boot: unexpected argument '--no-udev-wait'",) + USAGE),
          (("--version",), 0, ("find-can-port-boot {version}",)),
          (("-h",), 0, USAGE + HELP_TAIL),
          (("--no-udev-wait", "--help"), 0, USAGE + HELP_TAIL))],
    Row("-- ends the options", options=("--no-udev-wait", "--"), want_udevadm=None, want_lines=(FOUND,)),
]



def run_row(installed: str, bindir: str, version: str, row: Row, work: str) -> list[str]:
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    for name in ("find-can-port-path", "udevadm"):
        shutil.copy(os.path.join(STAND_INS, name), os.path.join(bin_dir, name))
    with open(installed) as source:
        text = source.read()
    # Else it would take the installed find-can-port-path, which opens ports.
    if text.count(bindir) != 1:
        return ["%s does not name %s once" % (installed, bindir)]
    text = text.replace(bindir, bin_dir)
    script = os.path.join(work, "find-can-port-boot")
    with open(script, "w") as out:
        out.write(text)
    open(os.path.join(work, "kmsg"), "w").close()
    env = {"PATH": bin_dir + ":/usr/bin:/bin", "RECORD": work, "SCRIPT": script, "STATUS": str(row.status),
           "NO_WAIT": "0" if row.has_wait else "1", "LEFT": row.left or "", **row.settings}
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", os.path.join(STAND_INS, "boot-namespace"), *row.options],
                          env=env, capture_output=True, text=True, timeout=30)

    def read(name: str) -> Optional[str]:
        path = os.path.join(work, name)
        return open(path).read() if os.path.exists(path) else None

    lines = tuple((read("kmsg" if "--kmsg" in row.options else "out") or "").splitlines())
    path_args = read("path-args")
    udevadm = read("udevadm-args")
    got = (done.returncode, path_args and path_args.strip(), udevadm and "|".join(udevadm.splitlines()), lines,
           read("can-port") and read("can-port").strip())
    want = (row.want_status, row.want_path_args, row.want_udevadm,
            tuple(line.replace("{version}", version) for line in row.want_lines), row.want_file)
    names = ("exit status", "find-can-port-path's arguments", "udevadm's arguments", "lines", "/run/can-port")
    problems = ["%s: %r, want %r" % (name, have, wanted) for name, have, wanted in zip(names, got, want)
                if have != wanted]
    if "--kmsg" in row.options and read("out"):
        problems.append("with --kmsg it printed %r" % read("out"))
    return problems + ([done.stderr.strip()] if problems and done.stderr.strip() else [])


class BootScript(unittest.TestCase):
    installed: str
    bindir: str
    version: str

    def test_rows(self) -> None:
        if os.geteuid() != 0 or not shutil.which("dash") or not shutil.which("unshare"):
            expected.cannot_run(self, "needs root (a private mount namespace for /run and /dev/kmsg), dash and unshare")
        for row in ROWS:
            with self.subTest(row.name):
                with tempfile.TemporaryDirectory(prefix="fcp-boot-script-") as work:
                    self.assertEqual(run_row(self.installed, self.bindir, self.version, row, work), [])


def main() -> int:
    BootScript.installed, BootScript.bindir, BootScript.version = sys.argv[1:4]
    return expected.run_tests(BootScript)


if __name__ == "__main__":
    sys.exit(main())
