#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""find-can-port-link, the link unit's script, with stand-ins for slcand and ip: one row per case.

    python3 -m tests.link_script_test LINK_SCRIPT   (from the top, as root)

The script runs under dash in a private mount namespace whose /run and /dev
are fresh tmpfs: /dev holds only null and a ttyS2 that is /dev/null's
device (no port of this machine's is there to open, and the script opens
none), /run a can-port as the row writes it. The stand-in slcand and ip
record their arguments. Each row holds the exit status, what each stand-in
got and the lines printed. The interface names the name-taken and `up` rows
use are this machine's own (lo), only looked at in /sys. Needs root (the
mount namespace) and dash; under CI=true a test that cannot run is a
failure. The whole link is tests/can_link_test.py's.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Optional

from tests.lib import expected

STAND_IN = """#!/bin/sh
echo "$*" >>"$RECORD/%s-args"
"""
ATTACH = "attaching /dev/ttyS2 as can0: slcand, line 2000000 baud, CAN 500000 bit/s (S6)"
SLCAND = "-o -c -F -S 2000000 -s 6 ttyS2 can0"
NO_ADAPTER = ("no CAN adapter: /run/can-port is absent (journalctl -u find-can-port.service says why);"
              " not bringing up can0")
BAD_BITRATE = ("find-can-port-link: FIND_CAN_PORT_LINK_BITRATE=%s is not a CAN bit rate slcand sets (10000 20000"
               " 50000 100000 125000 250000 500000 800000 1000000): not bringing up the link")
BAD_NAME = ("find-can-port-link: FIND_CAN_PORT_LINK_NAME=%s is not an interface name (letters, digits, - and _,"
            " beginning with a letter): not bringing up the link")
BAD_PORT = "find-can-port-link: /run/can-port holds '%s', which is not one of /dev/ttyS0 to /dev/ttyS8: not bringing up can0"
USAGE = ("usage: find-can-port-link check|start|up", "       find-can-port-link -h | --help | --version")
HELP_TAIL = ("Brings up the CAN interface on the port in /run/can-port, for",
             "find-can-port-link.service: check (is there anything to do), start (slcand),",
             "up (ip link set NAME up).",
             "  -h, --help  show this and exit",
             "  --version   show the version and exit",
             "Settings, from the environment: FIND_CAN_PORT_LINK_NAME (can0),",
             "FIND_CAN_PORT_LINK_BITRATE (500000).",
             "Exit status:",
             "  0    done (check: there is a link to bring up)",
             "  1    check: nothing to do (no adapter, or can-utils or iproute2 missing)",
             "  2    a usage error",
             "  255  a setting or /run/can-port is wrong, the name is taken, or the link",
             "       did not come up (the unit fails)")
BITRATES = {"10000": 0, "20000": 1, "50000": 2, "100000": 3, "125000": 4, "250000": 5, "500000": 6, "800000": 7,
            "1000000": 8}


@dataclasses.dataclass
class Row:
    name: str
    mode: str = "start"
    settings: dict[str, str] = dataclasses.field(default_factory=dict)
    port: Optional[str] = "/dev/ttyS2"  # /run/can-port's line (None: no file)
    stand_ins: tuple[str, ...] = ("slcand", "ip")
    full_path: bool = True  # PATH has /usr/bin and /bin after the stand-ins (False: the stand-ins only)
    main_pid: str = ""
    want_status: int = 0
    want_lines: tuple[str, ...] = (ATTACH,)
    want_slcand: Optional[str] = SLCAND  # None: not run
    want_ip: Optional[str] = None
    args: Optional[tuple[str, ...]] = None  # the script's arguments, if not the step alone


ROWS = [
    Row("start: slcand with the defaults, can0 at 500000 (S6), the tty's name under /dev"),
    *[Row("start: FIND_CAN_PORT_LINK_BITRATE=%s is S%d" % (rate, code), settings={"FIND_CAN_PORT_LINK_BITRATE": rate},
          want_lines=("attaching /dev/ttyS2 as can0: slcand, line 2000000 baud, CAN %s bit/s (S%d)" % (rate, code),),
          want_slcand="-o -c -F -S 2000000 -s %d ttyS2 can0" % code) for rate, code in BITRATES.items()],
    Row("start: a name of the site's", settings={"FIND_CAN_PORT_LINK_NAME": "Bus_1-a"},
        want_lines=("attaching /dev/ttyS2 as Bus_1-a: slcand, line 2000000 baud, CAN 500000 bit/s (S6)",),
        want_slcand="-o -c -F -S 2000000 -s 6 ttyS2 Bus_1-a"),
    Row("start: empty settings are the defaults",
        settings={"FIND_CAN_PORT_LINK_NAME": "", "FIND_CAN_PORT_LINK_BITRATE": ""}),
    Row("start: a 15-character name is taken", settings={"FIND_CAN_PORT_LINK_NAME": "a" * 15},
        want_lines=("attaching /dev/ttyS2 as %s: slcand, line 2000000 baud, CAN 500000 bit/s (S6)" % ("a" * 15),),
        want_slcand="-o -c -F -S 2000000 -s 6 ttyS2 " + "a" * 15),
    *[Row("bit rate %r: said, 255, nothing run" % value, mode=mode, settings={"FIND_CAN_PORT_LINK_BITRATE": value},
          want_status=255, want_lines=(BAD_BITRATE % value,), want_slcand=None)
      for value, mode in (("500k", "start"), ("0", "check"), ("1000001", "start"), ("5000000", "check"),
                          (" 500000", "start"), ("500000 ", "check"), ("0500000", "start"), ("$(touch /x)", "check"),
                          ("-1", "start"))],
    *[Row("name %r: said, 255, nothing run" % value, mode=mode, settings={"FIND_CAN_PORT_LINK_NAME": value},
          want_status=255, want_lines=(BAD_NAME % value,), want_slcand=None)
      for value, mode in (("1can", "start"), ("can/0", "check"), ("can 0", "start"), ("can:0", "check"),
                          ("can%d", "start"), ("-can", "check"), ("cän0", "start"), ("..", "check"),
                          ("$(touch /x)", "start"))],
    Row("name of 16 characters: said, 255", settings={"FIND_CAN_PORT_LINK_NAME": "a" * 16}, want_status=255,
        want_slcand=None, want_lines=("find-can-port-link: FIND_CAN_PORT_LINK_NAME=%s is longer than the 15 characters"
                                      " an interface name may have: not bringing up the link" % ("a" * 16),)),
    *[Row("no adapter (%s): said, 1 (the unit skipped), nothing run" % why, mode=mode, port=port, want_status=1,
          want_lines=(NO_ADAPTER,), want_slcand=None)
      for why, mode, port in (("no /run/can-port", "check", None), ("an empty one", "check", ""),
                              ("no /run/can-port, start", "start", None))],
    *[Row("/run/can-port holding %r: said, 255, nothing run" % port, mode=mode, port=port, want_status=255,
          want_lines=(BAD_PORT % port,), want_slcand=None)
      for port, mode in (("/dev/ttyS9", "check"), ("/etc/passwd", "start"), ("/dev/../dev/ttyS2", "check"),
                         ("/dev/ttyS2 x", "start"), ("ttyS2", "check"), ("/dev/ttyUSB0", "start"))],
    Row("/run/can-port naming a port that is not here: said, 255", mode="check", port="/dev/ttyS3", want_status=255,
        want_slcand=None, want_lines=("find-can-port-link: /dev/ttyS3 (from /run/can-port) is not a serial port here:"
                                      " not bringing up can0",)),
    Row("check: all there: 0, nothing said", mode="check", want_lines=(), want_slcand=None),
    Row("check: no slcand: said, 1 (the unit skipped)", mode="check", stand_ins=("ip",), full_path=False,
        want_status=1, want_slcand=None, want_lines=(
            "the CAN adapter is on /dev/ttyS2, but slcand is not installed (apt install can-utils): not bringing up can0",)),
    Row("check: no ip: said, 1 (the unit skipped)", mode="check", stand_ins=("slcand",), full_path=False,
        want_status=1, want_slcand=None, want_lines=(
            "the CAN adapter is on /dev/ttyS2, but ip is not installed (apt install iproute2): not bringing up can0",)),
    Row("check: the name taken by another interface: said, 255", mode="check",
        settings={"FIND_CAN_PORT_LINK_NAME": "lo"}, want_status=255, want_slcand=None, want_lines=(
            "find-can-port-link: lo is taken by another interface: set FIND_CAN_PORT_LINK_NAME in"
            " /etc/default/find-can-port-link to a name no other interface has, such as canserial0",)),
    Row("up: the interface there: ip link set up", mode="up", settings={"FIND_CAN_PORT_LINK_NAME": "lo"},
        want_slcand=None, want_ip="link set lo up", want_lines=("lo is up: serial-line CAN on /dev/ttyS2, 500000 bit/s",)),
    Row("up: slcand ended before the interface came: said, 255", mode="up", main_pid="999999999", want_status=255,
        want_slcand=None, want_lines=("find-can-port-link: slcand ended before can0 appeared (its lines above say why)",)),
    Row("an unknown step: usage, 2", mode="stop", want_status=2, want_slcand=None,
        want_lines=("find-can-port-link: invalid argument 'stop' for the step: check, start or up",) + USAGE),
    # The command line: the same forms as every script's; nothing run.
    *[Row("the command line %r: %d" % (args, status), args=args, want_status=status, want_slcand=None,
          want_lines=lines)
      for args, status, lines in (
          ((), 2, ("find-can-port-link: a step is needed: check, start or up",) + USAGE),
          (("check", "up"), 2, ("find-can-port-link: unexpected argument 'up'",) + USAGE),
          (("--bogus", "check"), 2, ("find-can-port-link: unrecognized option '--bogus'",) + USAGE),
          (("--help=1",), 2, ("find-can-port-link: option '--help' doesn't allow an argument",) + USAGE),
          (("st\x1bop",), 2, ("find-can-port-link: invalid argument 'st\\x1bop' for the step: check, start or up",)
           + USAGE),
          (("--", "--help"), 2, ("find-can-port-link: invalid argument '--help' for the step: check, start or up",)
           + USAGE),
          (("--version",), 0, ("find-can-port-link 9.8.7",)),
          (("start", "--help"), 0, USAGE + HELP_TAIL))],
    Row("-- before the step", args=("--", "check"), want_lines=(), want_slcand=None),
]

# In the namespace: a fresh /run and /dev, then the script.
INSIDE = """set -e
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /dev
mknod /dev/null c 1 3
mknod /dev/ttyS2 c 1 3
[ "$HAS_PORT" = n ] || printf '%s\\n' "$PORT" >/run/can-port
status=0
[ "$ARGS_GIVEN" = y ] || set -- "$MODE"
PATH=$STAND_IN_PATH /bin/dash "$SCRIPT" "$@" >"$RECORD/out" 2>&1 || status=$?
exit $status
"""


def run_row(script: str, row: Row, work: str) -> list[str]:
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    # The version the build puts in.
    versioned = os.path.join(work, "find-can-port-link")
    with open(script) as source, open(versioned, "w") as out:
        out.write(source.read().replace("@PROJECT_VERSION@", "9.8.7"))
    for name in row.stand_ins:
        with open(os.path.join(bin_dir, name), "w") as out:
            out.write(STAND_IN % name)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "RECORD": work, "MODE": row.mode,
           "STAND_IN_PATH": bin_dir + (":/usr/bin:/bin" if row.full_path else ""),
           "HAS_PORT": "n" if row.port is None else "y", "PORT": row.port or "", "SCRIPT": versioned,
           "ARGS_GIVEN": "n" if row.args is None else "y", **row.settings}
    if row.main_pid:
        env["MAINPID"] = row.main_pid
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", INSIDE, "sh", *(row.args or ())],
                          env=env, capture_output=True, text=True, timeout=60)

    def read(name: str) -> Optional[str]:
        path = os.path.join(work, name)
        return open(path).read().strip() if os.path.exists(path) else None

    got = (done.returncode, tuple((read("out") or "").splitlines()), read("slcand-args"), read("ip-args"))
    want = (row.want_status, row.want_lines, row.want_slcand, row.want_ip)
    names = ("exit status", "lines", "slcand's arguments", "ip's arguments")
    problems = ["%s: %r, want %r" % (name, have, wanted) for name, have, wanted in zip(names, got, want)
                if have != wanted]
    if os.path.exists("/x"):
        problems.append("a setting ran a command (/x exists)")
    return problems + ([done.stderr.strip()] if problems and done.stderr.strip() else [])


class LinkScript(unittest.TestCase):
    script: str

    def test_rows(self) -> None:
        if os.geteuid() != 0 or not shutil.which("dash") or not shutil.which("unshare"):
            expected.cannot_run(self, "needs root (a private mount namespace for /run and /dev), dash and unshare")
        for row in ROWS:
            with self.subTest(row.name):
                with tempfile.TemporaryDirectory(prefix="fcp-link-script-") as work:
                    self.assertEqual(run_row(self.script, row, work), [])


def main() -> int:
    LinkScript.script = os.path.abspath(sys.argv[1])
    return expected.run_tests(LinkScript)


if __name__ == "__main__":
    sys.exit(main())
