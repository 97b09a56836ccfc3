#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The installed find-can-port-path against simulated ports, one row per case.

    python3 -m tests.sandbox.examples_test STAGE ADAPTER_SIM   (from the top of the tree)

STAGE is an install prefix (bin/find-can-port, bin/find-can-port-check,
bin/find-can-port-path). Each row copies the installed find-can-port-path
into a folder of its own, as an unpacked tarball holds it, beside the
installed tool or a stand-in for it (a file without its run bit, a script
whose interpreter is missing, one killed by a signal, one with a status the
tool never gives, one that records its calls) or none, and beside the
installed find-can-port-check or a stand-in for it (safe, not safe, killed,
status 2) or none. It runs it in the port sandbox, under dash and under bash,
and says what it must print on standard output and standard error, its exit
status and the queries each port received. Some rows run it with standard
error or standard output closed or on /dev/full, by a link, by its name in
PATH, or with a made console on a simulated port. The live row runs it 100
times in one sandbox against an adapter that answers each query.

The machine's own /dev is seen only by test_on_this_machines_own_dev: there
the installed check runs with a find-can-port that only records being called, which must never
be called while the check says a scan is not safe.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tests.lib import expected
from tests.sandbox import fcp_sandbox
from tests.lib.stand_ins import StandIn, doing, put, shell_quote
from tests.simulator.sim import Port

# A live adapter answering each query on a pseudo-terminal is missed by one
# scan in about 19 in 100 on loaded CPUs (bench/RESULTS.md, "find-can-port-path
# and the gate"). Even at twice that, 20 scans miss it at 0.38^20 = 4e-9, so
# 100 runs fail a correct script about once in 2.5 million.
LIVE_RUNS = 100
LIVE_SCANS = "20"
SHELLS = ("/bin/dash", "/bin/bash")
SILENT = {index: Port("silent") for index in range(9)}
QUEUED_5 = {**{index: Port("silent") for index in range(5)}, 5: Port("queued")}
USAGE = ("usage: find-can-port-path [--force] [--wait=SECONDS] [SCANS]\n"
         "       find-can-port-path -h | --help | --version")
HELP = USAGE + """
Prints the device path of the CAN adapter's serial port, such as /dev/ttyS5.
  SCANS           scans a round, a whole number from 1 to 1000 (default 3)
  --wait=SECONDS  after a round that found nothing, pause 1 s and scan again,
                  until the adapter answers or SECONDS have passed (0 to 3600,
                  default 0)
  --force         scan even where find-can-port-check --safe-to-scan says a
                  scan is not safe here, or cannot tell
  -h, --help      show this and exit
  --version       show the version and exit
Exit status:
  0  found: the path is on standard output
  1  not found: no adapter answered, or there is no port you may open
  2  could not run: a usage error, a program missing, the path not written
  3  not scanning: a scan is not safe here (a console or a login prompt)
  4  not scanning: cannot tell whether a scan is safe here
"""
NONE_IN = ("find-can-port-path: no CAN adapter answered in %s of /dev/ttyS0 to /dev/ttyS8"
           " (find-can-port-check tells why)")
NOT_SAFE = ("/dev/ttyS0 is a console of the kernel: its messages go there, and the query would too",
            "a login prompt (agetty, pid 612) runs on /dev/ttyS1")
FORCE_HINT = "find-can-port-path: --force scans all the same, writing the query to every port up to the adapter's"
NOT_RUN = "find-can-port-path: not scanning: "
CANNOT_TELL = "find-can-port-path: not scanning: cannot tell whether a scan is safe here"
REINSTALL = "find-can-port-path: reinstall find-can-port: it puts find-can-port-check beside find-can-port-path"
UNREADABLE = ("/proc/consoles cannot be read: Permission denied", "the process table cannot be read: /proc is not mounted")
WAITING = "find-can-port-path: no CAN adapter answered yet: waiting up to %d s for the adapter, a round a second"
STILL = "find-can-port-path: still waiting for the CAN adapter: "
NO_PORT = "find-can-port-path: not found: there is no serial port here (none of /dev/ttyS0 to /dev/ttyS8)"
NONE_YOURS = "find-can-port-path: not found: you may open none of the ports (%s): %s"
JOIN_DIALOUT = 'add yourself to its group (sudo adduser "$USER" dialout), then log in again'
ANY_CHECK = doing()  # safe, and records nothing (for a row run as another user)


def check_doing(**data: object) -> StandIn:
    """A stand-in check that records each call (its arguments) in {work}/check-calls."""
    return doing(record="{work}/check-calls", **data)


def tool_doing(**data: object) -> StandIn:
    """A stand-in tool that records each call in {work}/tool-calls."""
    return doing(record="{work}/tool-calls", **data)


SAFE = check_doing()
REFUSES = check_doing(text="".join(line + "\n" for line in NOT_SAFE), status=3)
# An adapter silent for six scans (the tool's 100), then answering (the installed tool).
AFTER_6_SCANS = tool_doing(first=6, first_status=100, program="{stage}/bin/find-can-port")


@dataclasses.dataclass
class Row:
    name: str
    ports: dict[int, Port | fcp_sandbox.Node]
    status: int
    stdout: str
    stderr: tuple[str, ...]  # lines standard error must hold ({bin}: the row's folder); none: it must be empty
    args: tuple[str, ...] = ()
    tool: str | StandIn | None = "installed"  # "installed", a stand-in, or none
    check: str | StandIn | None = SAFE  # "installed", a stand-in, or none
    path_tool: StandIn | None = None  # a find-can-port in a folder of PATH
    call: str = "{bin}/find-can-port-path"  # how the shell is told to run it ({bin}, {work})
    redirect: str = ""  # e.g. " 2>&-" or " >&-"
    stdout_to: str | None = None  # the sandbox's standard output: "full" for /dev/full
    consoles: tuple[int, ...] = ()  # ports the kernel lists as consoles (a made /proc/consoles)
    utmp: tuple[tuple[int, str], ...] = ()  # login records: (6 a getty waits, 7 a session, 8 ended; the line)
    runs: int = 1
    shells: tuple[str, ...] = SHELLS
    queries: dict[int, int] = dataclasses.field(default_factory=dict)  # port -> queries it received in all
    check_calls: int | None = None  # how often the check must have been asked, if said
    tool_calls: int | None = None  # how often a recording tool must have been called, if said
    at_least_s: float = 0  # the least time the run takes (its pauses)
    named: tuple[str, ...] = ()  # ports a reason not to scan must name (the installed check's own words)
    exact: bool = False  # standard error must be the lines of `stderr` and nothing else
    counted: tuple[tuple[str, int], ...] = ()  # (a line's beginning, how many lines of standard error begin so)
    user: str | None = None  # an unprivileged account to run it as, in no group but its own and `groups`
    groups: tuple[str, ...] = ()


# Values neither SCANS nor --wait takes; each must stop the script before any scan.
BAD_NUMBERS = ("-1", "+3", "03", "00", " 3", "3 ", "3x", "0x10", "1e3", "", "99999999999999999999", "\u0663",
               "3\n4")
SCANS_TAKES = "invalid argument '%s' for SCANS: a whole number from 1 to 1000"
WAIT_TAKES = "invalid argument '%s' for '--wait': a whole number of seconds from 0 to 3600"
BAD_ARGS = (
    *[((scans,), SCANS_TAKES % scans.replace("\n", "\\x0a").replace("\u0663", "\\xd9\\xa3"))
      for scans in BAD_NUMBERS + ("0", "1001") if scans[:1] != "-"],
    (("-1",), "unrecognized option '-1'"),
    *[(("--wait", value), WAIT_TAKES % value.replace("\n", "\\x0a").replace("\u0663", "\\xd9\\xa3"))
      for value in BAD_NUMBERS + ("3601",)],
    (("--wait=3601",), WAIT_TAKES % "3601"),
    (("--wait=",), WAIT_TAKES % ""),
    (("--wait",), "option '--wait' requires an argument"),
    (("3", "3"), "unexpected argument '3'"),
    (("--", "3", "4"), "unexpected argument '4'"),
    (("--", "--force"), SCANS_TAKES % "--force"),
    (("--wait", "1", "--wait", "1"), "option '--wait' given twice"),
    (("--force", "--force"), "option '--force' given twice"),
    (("--force=yes",), "option '--force' doesn't allow an argument"),
    (("--wait=1=2",), WAIT_TAKES % "1=2"),
    (("-f",), "unrecognized option '-f'"),
    (("--forc",), "unrecognized option '--forc'"),
    (("--\x1b]2;owned\x07",), "unrecognized option '--\\x1b]2;owned\\x07'"),
)

ROWS = [
    Row("only the path on standard output when ttyS0 fails to open; the tool's error said with the file",
        {0: Port("locked"), 1: Port("queued")}, 0, "/dev/ttyS1\n",
        ("find-can-port-path: /dev/ttyS0: Input/output error",), check_calls=1, exact=True),
    Row("ttyS0's open error said once a run, not once a scan", {0: Port("locked"), 1: Port("silent")}, 1, "",
        ("find-can-port-path: /dev/ttyS0: Input/output error", WAITING % 1,
         NONE_IN % "6 scans (2 rounds, 1 s apart)"), args=("--wait=1",), exact=True, queries={1: 18}),
    Row("no port at all: said once, and not as no adapter", {}, 1, "",
        ("find-can-port-path: /dev/ttyS0: No such file or directory", WAITING % 2, NO_PORT), args=("--wait", "2"),
        exact=True),
    Row("a user outside dialout: ttyS0's error with what to do, and no port to open, not no adapter",
        {index: fcp_sandbox.Node("dialout") for index in range(3)}, 1, "",
        ("find-can-port-path: /dev/ttyS0: Permission denied: " + JOIN_DIALOUT,
         NONE_YOURS % ("/dev/ttyS0 /dev/ttyS1 /dev/ttyS2", JOIN_DIALOUT.replace("its", "their"))), check=ANY_CHECK,
        user="nobody",
        exact=True),
    Row("the advice taken: in dialout, the same user scans them", {0: fcp_sandbox.Node("dialout"), 1: Port("silent"),
                                                                   2: Port("queued")}, 0, "/dev/ttyS2\n", (),
        check=ANY_CHECK, user="nobody", groups=("dialout",)),
    Row("a port only its owner may open: no group to join", {0: fcp_sandbox.Node("denied")}, 1, "",
        ("find-can-port-path: /dev/ttyS0: Permission denied: its mode (crw-------) lets no group open it: ask the"
         " administrator for access to it", "find-can-port-path: not found: you may not open the only port,"
         " /dev/ttyS0: its mode (crw-------) lets no group open it: ask the administrator for access to it"),
        check=ANY_CHECK, user="nobody", exact=True),
    Row("some ports the user may not open: named beside no adapter", {0: fcp_sandbox.Node("dialout"),
                                                                      1: Port("silent")}, 1, "",
        ("find-can-port-path: /dev/ttyS0: Permission denied: " + JOIN_DIALOUT,
         "find-can-port-path: no CAN adapter answered in 3 scans of /dev/ttyS0 to /dev/ttyS8; you may not open"
         " /dev/ttyS0 (find-can-port-check tells why)"), check=ANY_CHECK, user="nobody", exact=True,
        queries={1: 9}),
    Row("1 after three scans of nine silent ports", SILENT, 1, "", (NONE_IN % "3 scans",),
        queries={index: 9 for index in range(9)}),
    Row("1 after one scan, said in the singular", SILENT, 1, "", (NONE_IN % "1 scan",), args=("1",),
        queries={index: 3 for index in range(9)}),
    Row("the right path with standard error closed (not the shell's 2 from a failed redirection)",
        {0: Port("locked"), **{index: Port("silent") for index in range(1, 5)}, 5: Port("queued")}, 0,
        "/dev/ttyS5\n", (), redirect=" 2>&-"),
    Row("1000 scans is the most it takes", {0: Port("queued")}, 0, "/dev/ttyS0\n", (), args=("1000",)),
    Row("options in any order, SCANS among them", QUEUED_5, 0, "/dev/ttyS5\n", (), args=("2", "--wait", "0", "--force"),
        check_calls=0),
    # Usage: nothing is scanned, nothing asked.
    *[Row("2 and no scan for %r" % (args,), {0: Port("queued")}, 2, "", ("find-can-port-path: " + why, USAGE),
          args=args, queries={0: 0}, check_calls=0) for args, why in BAD_ARGS],
    *[Row("%s: the usage on standard output, no scan" % " ".join(args), {0: Port("queued")}, 0, HELP, (), args=args,
          queries={0: 0}, check_calls=0) for args in (("--help",), ("-h",), ("--force", "-h", "--bogus"))],
    Row("--wait=0 and --wait 0 and -- before SCANS", QUEUED_5, 0, "/dev/ttyS5\n", (),
        args=("--wait=0", "--", "2"), check_calls=1, queries={5: 1}),
    # Where the two programs are found.
    Row("the tool beside it wins over one earlier in PATH", QUEUED_5, 0, "/dev/ttyS5\n", (),
        path_tool=tool_doing(), tool_calls=0),
    Row("the tool from PATH when there is none beside it", QUEUED_5, 0, "/dev/ttyS0\n", (), tool=None,
        path_tool=tool_doing(), tool_calls=1),
    Row("run by its name in PATH, it takes the tool from its own folder", QUEUED_5, 0, "/dev/ttyS5\n", (),
        call="PATH={bin}:$PATH find-can-port-path", path_tool=tool_doing(), tool_calls=0),
    Row("run as sh find-can-port-path in its folder", QUEUED_5, 0, "/dev/ttyS5\n", (),
        call="cd {bin} && {shell} find-can-port-path", path_tool=tool_doing(), tool_calls=0),
    Row("run by a link in another folder, it takes the tool from the link's target's folder", QUEUED_5, 0,
        "/dev/ttyS5\n", (), call="ln -s ../bin/find-can-port-path {work}/links/fcp-path && {work}/links/fcp-path",
        check_calls=1),
    Row("2 when find-can-port is neither beside it nor in PATH (127 from either shell)", {0: Port("queued")}, 2, "",
        ("find-can-port-path: find-can-port is neither in {bin} nor in PATH",), tool=None, queries={0: 0}),
    Row("2 when find-can-port has no run bit (dash says 127, bash 126)", {0: Port("queued")}, 2, "",
        ("find-can-port-path: {bin}/find-can-port cannot be run: it is not executable",),
        tool=StandIn(mode=0o644), queries={0: 0}),
    Row("2 when find-can-port's interpreter is missing", {0: Port("queued")}, 2, "",
        ("find-can-port-path: {bin}/find-can-port cannot be run (exit status 127)",),
        tool=StandIn("no-interpreter"), queries={0: 0}),
    Row("2 when find-can-port is killed", {0: Port("queued")}, 2, "",
        ("find-can-port-path: {bin}/find-can-port was killed by signal 9",), tool=doing(signal="KILL")),
    Row("2 for a status find-can-port never gives", {0: Port("queued")}, 2, "",
        ("find-can-port-path: {bin}/find-can-port ended with exit status 42",), tool=doing(status=42)),
    # The gate.
    Row("3, the reasons and the hint, and no port written to, when the check says not safe", QUEUED_5, 3, "",
        tuple("find-can-port-path: not scanning: " + line for line in NOT_SAFE) + (FORCE_HINT,), check=REFUSES,
        queries={index: 0 for index in range(6)}, check_calls=1),
    Row("--force scans without asking the check", QUEUED_5, 0, "/dev/ttyS5\n", (), args=("--force",), check=REFUSES,
        check_calls=0),
    Row("--force scans with no check at all", QUEUED_5, 0, "/dev/ttyS5\n", (), args=("--force",), check=None),
    Row("the check is asked --safe-to-scan, with no other argument", QUEUED_5, 0, "/dev/ttyS5\n", (),
        check=check_doing(args="--safe-to-scan"), check_calls=1),
    Row("2 and no scan when there is no check", QUEUED_5, 2, "",
        (NOT_RUN + "find-can-port-check is neither in {bin} nor in PATH", REINSTALL), check=None,
        queries={index: 0 for index in range(6)}, exact=True),
    Row("2 and no scan when the check has no run bit", QUEUED_5, 2, "",
        (NOT_RUN + "{bin}/find-can-port-check cannot be run: it is not executable", REINSTALL),
        check=StandIn(mode=0o644), queries={index: 0 for index in range(6)}, exact=True),
    Row("2 and no scan when the check is killed", QUEUED_5, 2, "",
        (NOT_RUN + "{bin}/find-can-port-check was killed by signal 9",), check=check_doing(signal="KILL"),
        queries={index: 0 for index in range(6)}, counted=(("find-can-port-path: --force", 0),
                                                           ("find-can-port-path: reinstall", 0))),
    Row("2 and no scan when the check says 2 (it could not write)", QUEUED_5, 2, "",
        (NOT_RUN + "{bin}/find-can-port-check ended with exit status 2",), check=check_doing(status=2),
        queries={index: 0 for index in range(6)}, exact=True),
    Row("2 and no scan for a status the check never gives", QUEUED_5, 2, "",
        (NOT_RUN + "{bin}/find-can-port-check ended with exit status 1",), check=check_doing(status=1),
        queries={index: 0 for index in range(6)}, exact=True),
    Row("4, what could not be read, and no port written to, when the check cannot tell", QUEUED_5, 4, "",
        tuple(NOT_RUN + line for line in UNREADABLE) + (CANNOT_TELL, FORCE_HINT),
        check=check_doing(text="".join(line + "\n" for line in UNREADABLE), status=4),
        queries={index: 0 for index in range(6)}, check_calls=1, exact=True),
    Row("4 from a check that cannot tell and says nothing", QUEUED_5, 4, "", (CANNOT_TELL, FORCE_HINT),
        check=check_doing(status=4), queries={index: 0 for index in range(6)}, exact=True),
    Row("--force scans where the check cannot tell", QUEUED_5, 0, "/dev/ttyS5\n", (), args=("--force",),
        check=check_doing(status=4), check_calls=0),
    Row("a check that says safe with words is still safe", QUEUED_5, 0, "/dev/ttyS5\n", (),
        check=check_doing(text="fine\n")),
    Row("its reasons passed on with standard error closed: nothing shown, still 3", QUEUED_5, 3, "", (),
        check=REFUSES, redirect=" 2>&-", queries={index: 0 for index in range(6)}),
    # Writing the path.
    Row("2 when the path cannot be written (/dev/full)", QUEUED_5, 2, "",
        ("find-can-port-path: the CAN adapter answered on /dev/ttyS5,"
         " but the path could not be written to standard output",), stdout_to="full"),
    Row("2 and no scan with standard output closed", QUEUED_5, 2, "",
        ("find-can-port-path: not scanning: standard output is closed, so the path could not be written",),
        redirect=" >&-", queries={index: 0 for index in range(6)}, check_calls=0),
    # --wait: rounds 1 s apart. AFTER_6_SCANS stands for an adapter that is
    # silent for its first six scans, then the installed tool finds it.
    Row("--wait 0 is one round", SILENT, 1, "", (NONE_IN % "3 scans",), args=("--wait", "0"), check_calls=1,
        queries={index: 9 for index in range(9)}),
    Row("--wait 2 on silent ports: three rounds 1 s apart, the check before each", SILENT, 1, "",
        (NONE_IN % "9 scans (3 rounds, 1 s apart)",), args=("--wait", "2"), check_calls=3,
        queries={index: 27 for index in range(9)}, at_least_s=2),
    Row("--wait 5 finds an adapter that answers from the third round on", QUEUED_5, 0, "/dev/ttyS5\n", (WAITING % 5,),
        args=("--wait", "5"), tool=AFTER_6_SCANS,
        tool_calls=7, check_calls=3, queries={5: 1}, at_least_s=2, exact=True),
    Row("--wait 12: said when it starts, and once more after 10 s with the time left", SILENT, 1, "",
        (WAITING % 12, NONE_IN % "13 scans (13 rounds, 1 s apart)"), args=("--wait=12", "1"), at_least_s=12,
        counted=((STILL, 1), ("find-can-port-path: ", 3))),
    Row("without --wait the same adapter is not found", QUEUED_5, 1, "", (NONE_IN % "3 scans",),
        tool=AFTER_6_SCANS,
        tool_calls=3, queries={5: 0}),
    Row("the time, not the count of pauses, ends --wait when the rounds are long", SILENT, 1, "",
        (NONE_IN % "2 scans (2 rounds, 1 s apart)",), args=("--wait", "3", "1"),
        tool=tool_doing(pause=2, status=100), tool_calls=2, at_least_s=5),
    Row("the check refusing before the second round stops the wait with 3", SILENT, 3, "",
        ("find-can-port-path: not scanning: a login prompt (agetty, pid 612) runs on /dev/ttyS1", FORCE_HINT),
        args=("--wait", "60"), check=check_doing(first=1, text="a login prompt (agetty, pid 612) runs on /dev/ttyS1\n",
                                                 status=3),
        check_calls=2, queries={index: 9 for index in range(9)}, at_least_s=1),
    Row("a live adapter on ttyS5 found in each of %d runs" % LIVE_RUNS,
        {**{index: Port("silent") for index in range(5)}, 5: Port("adapter")}, 0, "/dev/ttyS5\n" * LIVE_RUNS, (),
        args=(LIVE_SCANS,), runs=LIVE_RUNS, shells=("/bin/dash",)),
]

# The installed check, in the sandbox: the simulated ports are no console
# unless a made /proc/consoles says so, and no login prompt is on them unless
# a login record in the sandbox's own /run/utmp says so.
REAL_CHECK_ROWS = [
    Row("the installed check lets it scan simulated ports", QUEUED_5, 0, "/dev/ttyS5\n", (), check="installed"),
    Row("3 and no byte to any port while ttyS0's line is a console of the kernel",
        {0: Port("silent"), 5: Port("queued")}, 3, "", (FORCE_HINT,), check="installed", consoles=(0,),
        queries={0: 0, 5: 0}, named=("/dev/ttyS0",)),
    Row("3 while a later port, ttyS5's line, is a console", {0: Port("silent"), 5: Port("queued")}, 3, "",
        (FORCE_HINT,), check="installed", consoles=(5,), queries={0: 0, 5: 0}, named=("/dev/ttyS5",)),
    Row("3 and no byte to any port while a login prompt waits on ttyS5 (its login record)",
        {0: Port("silent"), 5: Port("queued")}, 3, "", (FORCE_HINT,), check="installed", utmp=((6, "ttyS5"),),
        queries={0: 0, 5: 0}, named=("/dev/ttyS5",)),
    Row("--force scans where a login prompt waits on ttyS5", {0: Port("silent"), 5: Port("queued")}, 0,
        "/dev/ttyS5\n", (), args=("--force",), check="installed", utmp=((6, "ttyS5"),), queries={0: 3, 5: 1}),
    Row("an ended session's record on ttyS5 does not stop the scan", {0: Port("silent"), 5: Port("queued")}, 0,
        "/dev/ttyS5\n", (), check="installed", utmp=((8, "ttyS5"),), queries={0: 3, 5: 1}),
    Row("--force scans where ttyS0's line is a console", {0: Port("silent"), 5: Port("queued")}, 0, "/dev/ttyS5\n",
        (), args=("--force",), check="installed", consoles=(0,), queries={0: 3, 5: 1}),
]


# Every script of the package that takes options reads them alike: rows of
# (arguments, status, the first line it prints, on standard output if the
# status is 0, else on standard error, followed there by its usage).
# {me} is the script's name, {version} the package's.
SCRIPTS = ("bin/find-can-port-path", "bin/find-can-port-metrics", "lib/find-can-port/find-can-port-boot",
           "lib/find-can-port/find-can-port-link")
COMMAND_LINES = (
    (("--help",), 0, "usage: {me} "),
    (("-h",), 0, "usage: {me} "),
    (("--help", "--bogus"), 0, "usage: {me} "),
    (("--version",), 0, "{me} {version}"),
    (("--help=x",), 2, "{me}: option '--help' doesn't allow an argument"),
    (("--version=",), 2, "{me}: option '--version' doesn't allow an argument"),
    (("--bogus",), 2, "{me}: unrecognized option '--bogus'"),
    (("--bogus=1",), 2, "{me}: unrecognized option '--bogus=1'"),
    (("-x",), 2, "{me}: unrecognized option '-x'"),
    (("-hx",), 2, "{me}: unrecognized option '-hx'"),
    (("---help",), 2, "{me}: unrecognized option '---help'"),
    (("--he",), 2, "{me}: unrecognized option '--he'"),
    (("--\x1b[2J\\",), 2, "{me}: unrecognized option '--\\x1b[2J\\\\'"),
    (("--caf\u00e9",), 2, "{me}: unrecognized option '--caf\\xc3\\xa9'"),
    # A word as long as the kernel passes (128 KiB): its first 80 bytes named, in a few milliseconds, not minutes.
    (("--" + "x" * 130000,), 2, "{me}: unrecognized option '--%s...'" % ("x" * 78)),
    (("--" + "x" * 130000 + "=1",), 2, "{me}: unrecognized option '--%s...'" % ("x" * 78)),
    (("--help=" + "\n" * 130000,), 2, "{me}: unrecognized option '--help=%s...'" % ("\\x0a" * 73)),
)
# What the scripts share, and which of them read each: every script the
# command line and the number check; the two that run the package's other
# programs, where those are. Each of SOURCES (SCRIPTS' own, in their order)
# reads a file in two lines, for which the build writes it in, from its
# first empty line on.
SHARED = {"scripts/common.sh": ("split_option", "number"), "scripts/siblings.sh": ("own_folder", "locate")}
READING_SIBLINGS = ("scripts/find-can-port-path", "scripts/find-can-port-metrics")
SOURCES = ("scripts/find-can-port-path", "scripts/find-can-port-metrics", "boot/find-can-port-boot.in",
           "boot/find-can-port-link")
# What the scripts may call, each a stand-in that records being called: a
# command line that is read wrong must not reach a port.
CALLED = ("find-can-port", "find-can-port-check", "find-can-port-path", "udevadm", "slcand", "ip")


def place(path: str, what: str | StandIn | None, installed: str, names: dict[str, str]) -> None:
    """Puts the installed program, a stand-in or nothing at `path`."""
    if what == "installed":
        shutil.copy2(installed, path)
    elif what is not None:
        put(path, what, names)


def count_lines(path: str) -> int:
    if not os.path.exists(path):
        return 0
    with open(path) as source:
        return len(source.read().splitlines())


def run(row: Row, shell: str, stage: str, sim: str, work: str) -> list[str]:
    """Runs one row in the sandbox; returns what it did wrong."""
    folder = os.path.join(work, "bin")
    path_folder = os.path.join(work, "path")
    for made in (folder, path_folder, os.path.join(work, "links")):
        os.mkdir(made)
    names = {"work": work, "bin": folder, "stage": stage, "shell": shell}
    shutil.copy2(os.path.join(stage, "bin", "find-can-port-path"), folder)
    place(os.path.join(folder, "find-can-port"), row.tool, os.path.join(stage, "bin", "find-can-port"), names)
    place(os.path.join(folder, "find-can-port-check"), row.check, os.path.join(stage, "bin", "find-can-port-check"),
          names)
    if row.path_tool:
        place(os.path.join(path_folder, "find-can-port"), row.path_tool, "", names)
    path = ":".join([path_folder, "/usr/bin", "/bin"])
    command = "%s %s%s" % (row.call.format(**names), " ".join(shell_quote(arg) for arg in row.args), row.redirect)
    script = "PATH=%s; export PATH; for run in $(seq %d); do %s || exit; done" % (path, row.runs, command)
    around = fcp_sandbox.Surroundings(stdout=row.stdout_to, consoles=row.consoles, utmp=row.utmp,
                                      dev_null=row.user is not None)
    started = time.monotonic()
    result = fcp_sandbox.run(shell, sim, row.ports, ["-c", script], timeout=600, around=around, user=row.user,
                             groups=row.groups)
    took = time.monotonic() - started
    problems = []
    if result.status != row.status:
        problems.append("exit status %d, want %d" % (result.status, row.status))
    if result.stdout != row.stdout:
        shown = result.stdout if len(result.stdout) < 200 else "%d lines" % result.stdout.count("\n")
        problems.append("stdout %r, want %r" % (shown, row.stdout if len(row.stdout) < 200 else "%d lines" % row.runs))
    lines = result.stderr.splitlines()
    for want in (line for text in row.stderr for line in text.format(**names).splitlines()):
        if want not in lines:
            problems.append("stderr %r, want the line %r" % (lines, want))
    for port in row.named:
        if not any(line.startswith("find-can-port-path: not scanning: ") and port in line for line in lines):
            problems.append("stderr %r, want a reason not to scan that names %s" % (lines, port))
    if (not row.stderr or row.exact) and lines != [line for text in row.stderr for line in text.format(**names).splitlines()]:
        problems.append("stderr %r, want only %r" % (lines, row.stderr))
    for beginning, count in row.counted:
        if sum(line.startswith(beginning) for line in lines) != count:
            problems.append("stderr %r, want %d lines that begin %r" % (lines, count, beginning))
    for index, count in row.queries.items():
        got = len(result.ports[index].received) // 5 if index in result.ports else 0
        if got != count:
            problems.append("ttyS%d received %d queries, want %d" % (index, got, count))
    for name, want in (("check-calls", row.check_calls), ("tool-calls", row.tool_calls)):
        got = count_lines(os.path.join(work, name))
        if want is not None and got != want:
            problems.append("%s: %d, want %d" % (name, got, want))
    if took < row.at_least_s:
        problems.append("took %.2f s, less than its pauses' %g s" % (took, row.at_least_s))
    return problems


class Examples(unittest.TestCase):
    """The tables, one subtest a row and shell."""

    stage: str
    sim: str

    def run_rows(self, rows: list[Row]) -> None:
        why_not = fcp_sandbox.can_run()
        if why_not:
            expected.cannot_run(self, why_not)

        def run_one(row: Row, shell: str) -> list[str]:
            with tempfile.TemporaryDirectory(prefix="fcp-path-") as work:
                os.chmod(work, 0o755)
                try:
                    return run(row, shell, self.stage, self.sim, work)
                except fcp_sandbox.SandboxError as error:
                    return ["sandbox: %s" % error]

        # Each row in a sandbox of its own: as many at once as this process has CPUs.
        jobs = [(row, shell) for row in rows for shell in row.shells]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0))) as pool:
            done = [pool.submit(run_one, row, shell) for row, shell in jobs]
            for (row, shell), problems in zip(jobs, done):
                with self.subTest("%s (%s)" % (row.name, os.path.basename(shell))):
                    self.assertEqual(problems.result(), [])

    def test_rows(self) -> None:
        self.run_rows(ROWS)

    def test_with_the_installed_check(self) -> None:
        self.run_rows(REAL_CHECK_ROWS)

    def test_on_this_machines_own_dev(self) -> None:
        """The installed check on the machine's own /dev, with a recording stand-in for the tool.

        Where the check says a scan is not safe here (a console or a login
        prompt on a port), the wrapper must refuse with 3 and never call the
        stand-in; where it says safe, the stand-in's three calls are all.
        """
        with tempfile.TemporaryDirectory(prefix="fcp-path-") as work:
            folder = os.path.join(work, "bin")
            os.mkdir(folder)
            for name in ("find-can-port-path", "find-can-port-check"):
                shutil.copy2(os.path.join(self.stage, "bin", name), folder)
            calls = os.path.join(work, "tool-calls")
            put(os.path.join(folder, "find-can-port"), tool_doing(status=100), {"work": work})
            check = subprocess.run([os.path.join(folder, "find-can-port-check"), "--safe-to-scan"],
                                   capture_output=True, text=True, timeout=60)
            self.assertIn(check.returncode, (0, 3), check.stderr)
            for shell in SHELLS:
                with self.subTest(os.path.basename(shell)):
                    if os.path.exists(calls):
                        os.unlink(calls)
                    done = subprocess.run([shell, os.path.join(folder, "find-can-port-path")], capture_output=True,
                                          text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
                    if check.returncode == 3:
                        reasons = ["find-can-port-path: not scanning: " + line for line in check.stdout.splitlines()]
                        self.assertEqual((done.returncode, done.stdout, count_lines(calls)), (3, "", 0))
                        self.assertEqual(done.stderr.splitlines(), reasons + [FORCE_HINT])
                    else:
                        self.assertEqual((done.returncode, count_lines(calls)), (1, 3))


class CommandLines(unittest.TestCase):
    """Each installed script's command line: the rows above, under dash and bash."""

    stage: str

    def test_every_script_reads_its_command_line_alike(self) -> None:
        check = subprocess.run([os.path.join(self.stage, "bin", "find-can-port-check"), "--version"],
                               capture_output=True, text=True, timeout=30)
        version = check.stdout.split()[-1]
        self.assertRegex(version, r"^[0-9]+\.[0-9]+\.[0-9]+$")
        with tempfile.TemporaryDirectory(prefix="fcp-command-line-") as work:
            calls = os.path.join(work, "calls")
            for name in CALLED:
                put(os.path.join(work, name), doing(record=calls, status=99))
            for script in SCRIPTS:
                me = os.path.basename(script)
                # The boot's script names find-can-port-path by its installed path: here, the stand-in's.
                with open(os.path.join(self.stage, script)) as source:
                    text = source.read().replace(os.path.join(self.stage, "bin"), work)
                copy = os.path.join(work, "script-" + me)
                with open(copy, "w") as out:
                    out.write(text)
                os.chmod(copy, 0o755)
                for args, status, first in COMMAND_LINES:
                    for shell in SHELLS:
                        with self.subTest(me=me, args=args, shell=os.path.basename(shell)):
                            started = time.monotonic()
                            done = subprocess.run([shell, copy, *args], capture_output=True, timeout=60,
                                                  env={"PATH": work + ":/usr/bin:/bin", "LANG": "C.UTF-8"})
                            # Measured: 20 ms at most; a shell's quadratic string cuts take minutes.
                            self.assertLess(time.monotonic() - started, 10)
                            out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
                            said = (out if status == 0 else err).splitlines()
                            want = first.format(me=me, version=version)
                            self.assertEqual(done.returncode, status, err)
                            self.assertTrue(said and said[0].startswith(want), (said[:1], want[:200]))
                            if status == 0:
                                self.assertEqual(err, "")
                                if args[0] != "--version":
                                    self.assertIn("Exit status:", out)
                            else:
                                self.assertEqual((out, said[1][:len("usage: " + me)]), ("", "usage: " + me))
                            self.assertFalse(os.path.exists(calls), "a program was called")

    def test_each_script_carries_what_they_share_and_no_copy_of_its_own(self) -> None:
        for path, needed in SHARED.items():
            with open(path) as source:
                shared = source.read().split("\n\n", 1)[1]
            reads = "# shellcheck source=%s\n. %s\n" % (path, path)
            functions = re.findall(r"^([a-z_]+)\(\) ", shared, re.MULTILINE)
            self.assertTrue(set(needed) <= set(functions), functions)
            for script, source in zip(SCRIPTS, SOURCES):
                wanted = int(path == "scripts/common.sh" or source in READING_SIBLINGS)
                with self.subTest(script=script, shared=path):
                    with open(os.path.join(self.stage, script)) as installed:
                        text = installed.read()
                    self.assertEqual((text.count(shared), text.count(reads)), (wanted, 0),
                                     "the installed %s does not carry %s %d times, in place of the lines that read it"
                                     % (script, path, wanted))
                    with open(source) as own:
                        text = own.read()
                    self.assertEqual(text.count(reads), wanted, "%s does not read %s %d times" % (source, path, wanted))
                    own = [name for name in functions if re.search(r"^\s*%s\s*\(\)" % name, text, re.MULTILINE)]
                    self.assertEqual(own, [], "%s defines its own" % source)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("stage")
    parser.add_argument("sim")
    options = parser.parse_args()
    Examples.stage, Examples.sim = os.path.abspath(options.stage), options.sim
    CommandLines.stage = Examples.stage
    return max(expected.run_tests(Examples), expected.run_tests(CommandLines))


if __name__ == "__main__":
    sys.exit(main())
