#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""find-can-port-link, the link unit's script, with stand-ins for slcand and ip: one row per case.

    python3 -m tests.scripts.link_script_test LINK_SCRIPT VERSION   (from the top, as root)

The installed script (VERSION the package's) runs under dash in a private mount and PID namespace whose /run and /dev
are fresh tmpfs: /dev holds only null and a ttyS2 that is /dev/null's
device (no port of this machine's is there to open, and the script opens
none), /run a can-port as the row writes it. The stand-in slcand and ip
record their arguments. Each row holds the exit status, what each stand-in
got and the lines printed. The interface names the name-taken and `up` rows
use are this machine's own (lo), only looked at in /sys.

The supervise rows put a fresh tmpfs on /sys/class/net too, where the
stand-in slcand makes its interface (carrier, counters) and takes it away
on SIGTERM; the stand-in ip shows it as ip -details does, its CAN state
on the line of its kind. The stand-in sleep records each wait but the
line's own short ones and returns at once, so a row's minutes pass in a
moment, on a clock of its own (the stand-in date: EPOCH and the waits so
far); it notes the state file whenever it has changed since the last wait
(and whether the new text came in the old file, not replaced whole),
and before the k-th returns it runs the row's event k (a bus-off, the
interface gone, slcand killed, frames counted, a new CAN state) and, at the
row's last, sends the supervisor SIGTERM. A row holds the waits, the order
of slcand's starts and ends, the lines, the state file wait by wait and the
counts left in the runtime folder. Needs root (the
mount namespace) and dash; under CI=true a test that cannot run is a
failure. The whole link is tests/system/can_link_test.py's.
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

ATTACH = "attaching /dev/ttyS2 as can0: slcand, line 2000000 baud, CAN 500000 bit/s (S6)"
SLCAND = "-o -c -F -S 2000000 -s 6 ttyS2 can0"
NO_ADAPTER = ("no CAN adapter: /run/can-port is absent (journalctl -u find-can-port.service says why);"
              " not bringing up can0")
BAD_BITRATE = ("find-can-port-link: FIND_CAN_PORT_LINK_BITRATE=%s is not a CAN bit rate slcand sets (10000 20000"
               " 50000 100000 125000 250000 500000 800000 1000000): not bringing up the link")
BAD_NAME = ("find-can-port-link: FIND_CAN_PORT_LINK_NAME=%s is not an interface name (letters, digits, - and _,"
            " beginning with a letter): not bringing up the link")
BAD_PORT = "find-can-port-link: /run/can-port holds '%s', which is not one of /dev/ttyS0 to /dev/ttyS8: not bringing up can0"
USAGE = ("usage: find-can-port-link check|start|supervise|up", "       find-can-port-link -h | --help | --version")
HELP_TAIL = ("Brings up the CAN interface on the port in /run/can-port, for",
             "find-can-port-link.service: check (is there anything to do), start (slcand),",
             "supervise (slcand, kept alive: the unit's main process), up (ip link set NAME up).",
             "  -h, --help  show this and exit",
             "  --version   show the version and exit",
             "Settings, from the environment: FIND_CAN_PORT_LINK_NAME (can0),",
             "FIND_CAN_PORT_LINK_BITRATE (500000).",
             "Exit status:",
             "  0    done (check: there is a link to bring up)",
             "  1    check: nothing to do (no adapter, or can-utils or iproute2 missing);",
             "       supervise: slcand ended, or its interface did not come (the unit restarts it)",
             "  2    a usage error",
             "  255  a setting or /run/can-port is wrong, the name is taken, or the link",
             "       did not come up (the unit fails)")
EPOCH = 1799089200  # 2027-01-04 19:00:00 UTC


def can_line(state: str, flags: str = "") -> str:
    """An event: the CAN state the kernel tells now, on the line of the interface's kind, as ip -details shows it."""
    return "echo '    can %sstate %s (berr-counter tx 0 rx 0) restart-ms 0 ' >/sys/class/net/can0/can-line" % (
        flags, state)


# Events, as the stand-in sleep runs them.
CARRIER_OFF = "echo 0 >/sys/class/net/can0/carrier"
BUS_OFF = CARRIER_OFF + "\n" + can_line("BUS-OFF")
GONE = "rm -rf /sys/class/net/can0"
# a down interface's carrier cannot be read; the kernel's CAN state is stopped
SET_DOWN = "rm /sys/class/net/can0/carrier\n" + can_line("STOPPED")
# slcand ends by itself: signalled, and waited for until it is a zombie or
# reaped already.
SLCAND_ENDS = """pid=$(cat "$RECORD/slcand-pid")
kill -USR1 "$pid"
while state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null) && [ "$state" != Z ]; do /bin/sleep 0.01; done
"""


def counted(counter: str, value: int) -> str:
    return "echo %d >/sys/class/net/can0/statistics/%s" % (value, counter)


UP = "link set can0 up"
UP_AGAIN = "can0 is up again: serial-line CAN on /dev/ttyS2, 500000 bit/s"
STOPPED = "stopped: /dev/ttyS2 detached, can0 gone"
REATTACH = "can0: %s: reattaching in %d s (recovery %d)"
BAD_SECONDS = ("find-can-port-link: %s=%s is not a whole number of seconds from %d to %d:"
               " not bringing up the link")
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
    # supervise: the events (by the wait they come in, from 1), the wait in
    # which SIGTERM comes, how the stand-in slcand comes up ("" as it
    # should, "bus-off", "no-interface", "no-state": no CAN state, as
    # Linux 5.10's slcan), the runtime folder's files before
    stop_after: int = 0
    events: dict[int, str] = dataclasses.field(default_factory=dict)
    slcand_kind: str = ""
    before: dict[str, str] = dataclasses.field(default_factory=dict)
    want_sleeps: Optional[tuple[str, ...]] = None  # every wait but the line's 0.5 s ones
    want_trace: Optional[tuple[str, ...]] = None
    want_recoveries: Optional[str] = None  # the file's text at the end (None: no file)
    # The state file as each wait found it, each text once until it changes
    # (NONE: no file); the last is the file at the end.
    want_states: tuple[str, ...] = ()
    want_bus_offs: str = "0"
    want_last_bus_off: Optional[str] = None  # None: no file


def supervised(name: str, runs: int, lines: tuple[str, ...], status: int = 0, ups: Optional[int] = None,
               **fields) -> Row:
    """A supervise row: slcand started `runs` times, its interface set up `ups` times (each time unless given)."""
    ups = runs if ups is None else ups
    return Row(name, mode="supervise", want_status=status, want_lines=(ATTACH, *lines),
               want_slcand="\n".join([SLCAND] * runs) if runs else None,
               want_ip="\n".join([UP] * ups) if ups else None, **fields)


NONE = "(none)"


def bus_off_looks(*seconds: int) -> tuple[str, ...]:
    """The state file when each interface is bus-off from its start: none until its first look, at each second
    given, then bus_off."""
    return tuple(text for second in seconds for text in (NONE, seen("bus_off", second)))


def at(second: int) -> str:
    """The stand-in clock's time `second` s after EPOCH, as date +%s writes it."""
    return str(EPOCH + second)


def seen(state: str, second: int) -> str:
    """The state file's text: the CAN state seen first at `second`."""
    return "%s %s" % (state, at(second))


def started(*runs: int) -> tuple[str, ...]:
    """The trace of slcand runs each started and ended by SIGTERM, in turn."""
    return tuple(line for run in runs for line in ("slcand %d started" % run, "slcand %d TERM" % run))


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
        want_lines=("find-can-port-link: invalid argument 'stop' for the step: check, start, supervise or up",) + USAGE),
    # The command line: the same forms as every script's; nothing run.
    *[Row("the command line %r: %d" % (args, status), args=args, want_status=status, want_slcand=None,
          want_lines=lines)
      for args, status, lines in (
          ((), 2, ("find-can-port-link: a step is needed: check, start, supervise or up",) + USAGE),
          (("check", "up"), 2, ("find-can-port-link: unexpected argument 'up'",) + USAGE),
          (("--bogus", "check"), 2, ("find-can-port-link: unrecognized option '--bogus'",) + USAGE),
          (("--help=1",), 2, ("find-can-port-link: option '--help' doesn't allow an argument",) + USAGE),
          (("st\x1bop",), 2, ("find-can-port-link: invalid argument 'st\\x1bop' for the step: check, start, supervise or up",)
           + USAGE),
          (("--", "--help"), 2, ("find-can-port-link: invalid argument '--help' for the step: check, start, supervise or up",)
           + USAGE),
          (("--version",), 0, ("find-can-port-link {version}",)),
          (("start", "--help"), 0, USAGE + HELP_TAIL))],
    Row("-- before the step", args=("--", "check"), want_lines=(), want_slcand=None),
    # supervise: the link kept alive.
    supervised("supervise: SIGTERM passed on to slcand, which detaches; nothing started again; 0", 1, (STOPPED,),
               stop_after=3, want_sleeps=("1",) * 3, want_trace=started(1), want_recoveries="0",
               want_states=(NONE, seen("error_active", 1))),
    supervised("supervise: bus-off (no carrier while up): slcand ended, 1 s, started again, counted", 2,
               (REATTACH % ("bus-off", 1, 1), UP_AGAIN, STOPPED), events={3: BUS_OFF}, stop_after=6,
               want_sleeps=("1",) * 6, want_trace=("slcand 1 started", "at 3", "slcand 1 TERM", *started(2)),
               want_recoveries="1", want_bus_offs="1", want_last_bus_off=at(3),
               want_states=(NONE, seen("error_active", 1), seen("bus_off", 3), NONE, seen("error_active", 5))),
    supervised("supervise: the interface gone while slcand runs (the tty hung up): reattached", 2,
               (REATTACH % ("gone while slcand runs", 1, 1), UP_AGAIN, STOPPED), events={2: GONE}, stop_after=5,
               want_sleeps=("1",) * 5, want_trace=("slcand 1 started", "at 2", "slcand 1 TERM", *started(2)),
               want_recoveries="1", want_states=(NONE, seen("error_active", 1), NONE, seen("error_active", 4))),
    supervised("supervise: FIND_CAN_PORT_LINK_SILENCE=5, nothing from the adapter for 5 s: reattached", 2,
               (REATTACH % ("nothing from the adapter for 5 s", 1, 1), UP_AGAIN, STOPPED),
               settings={"FIND_CAN_PORT_LINK_SILENCE": "5"}, stop_after=10, want_sleeps=("1",) * 10,
               want_trace=started(1, 2), want_recoveries="1",
               want_states=(NONE, seen("error_active", 1), NONE, seen("error_active", 8))),
    *[supervised("supervise: FIND_CAN_PORT_LINK_SILENCE=3, %s every 2 s: never silent, nothing reattached" % counter,
                 1, (STOPPED,), settings={"FIND_CAN_PORT_LINK_SILENCE": "3"}, stop_after=12,
                 events={k: counted(counter, k) for k in range(2, 12, 2)}, want_sleeps=("1",) * 12,
                 want_trace=("slcand 1 started", *("at %d" % k for k in range(2, 12, 2)), "slcand 1 TERM"),
                 want_recoveries="0", want_states=(NONE, seen("error_active", 1)))
      for counter in ("rx_packets", "rx_errors", "rx_over_errors", "tx_errors")],
    supervised("supervise: silence not watched by default: a silent adapter is left as it is", 1, (STOPPED,),
               stop_after=40, want_sleeps=("1",) * 40, want_trace=started(1), want_recoveries="0",
               want_states=(NONE, seen("error_active", 1))),
    supervised("supervise: the interface set down by hand is left alone, silent or not", 1, (STOPPED,),
               settings={"FIND_CAN_PORT_LINK_SILENCE": "2"}, events={2: SET_DOWN}, stop_after=8,
               want_sleeps=("1",) * 8, want_trace=("slcand 1 started", "at 2", "slcand 1 TERM"), want_recoveries="0",
               want_states=(NONE, seen("error_active", 1), seen("stopped", 2))),
    supervised("supervise: bus-off again each time: 1 2 4 8 s, then FIND_CAN_PORT_LINK_BACKOFF_MAX=8 s each", 6,
               tuple(line for number, wait in enumerate((1, 2, 4, 8, 8, 8), 1)
                     for line in (REATTACH % ("bus-off", wait, number), UP_AGAIN))[:-1] + (STOPPED,),
               settings={"FIND_CAN_PORT_LINK_BACKOFF_MAX": "8"}, slcand_kind="bus-off", stop_after=12,
               want_sleeps=("1", "1", "1", "2", "1", "4", "1", "8", "1", "8", "1", "8"),
               want_trace=started(1, 2, 3, 4, 5) + ("slcand 6 started", "slcand 6 TERM"), want_recoveries="6",
               want_bus_offs="6", want_last_bus_off=at(29), want_states=bus_off_looks(1, 3, 6, 11, 20, 29)),
    supervised("supervise: bus-off again each time, the default longest wait: 1 2 4 8 16 32 60 60 s", 8,
               tuple(line for number, wait in enumerate((1, 2, 4, 8, 16, 32, 60, 60), 1)
                     for line in (REATTACH % ("bus-off", wait, number), UP_AGAIN))[:-1] + (STOPPED,),
               slcand_kind="bus-off", stop_after=16,
               want_sleeps=("1", "1", "1", "2", "1", "4", "1", "8", "1", "16", "1", "32", "1", "60", "1", "60"),
               want_trace=started(1, 2, 3, 4, 5, 6, 7, 8), want_recoveries="8",
               want_bus_offs="8", want_last_bus_off=at(131), want_states=bus_off_looks(1, 3, 6, 11, 20, 37, 70, 131)),
    supervised("supervise: SIGTERM while waiting to reattach: nothing started again", 1,
               (REATTACH % ("bus-off", 1, 1), STOPPED), events={2: BUS_OFF}, stop_after=3,
               want_sleeps=("1",) * 3, want_trace=("slcand 1 started", "at 2", "slcand 1 TERM"), want_recoveries="1",
               want_bus_offs="1", want_last_bus_off=at(2), want_states=(NONE, seen("error_active", 1),
                                                                        seen("bus_off", 2))),
    supervised("supervise: the wait back to 1 s once the link ran the longest wait (4 s) without a fault", 3,
               (REATTACH % ("bus-off", 1, 1), UP_AGAIN, REATTACH % ("bus-off", 2, 2), UP_AGAIN,
                REATTACH % ("bus-off", 1, 3), STOPPED),
               settings={"FIND_CAN_PORT_LINK_BACKOFF_MAX": "4"}, events={2: BUS_OFF, 5: BUS_OFF, 11: BUS_OFF},
               stop_after=12, want_sleeps=("1", "1", "1", "1", "1", "2", "1", "1", "1", "1", "1", "1"),
               want_trace=("slcand 1 started", "at 2", "slcand 1 TERM", "slcand 2 started", "at 5", "slcand 2 TERM",
                           "slcand 3 started", "at 11", "slcand 3 TERM"), want_recoveries="3",
               want_bus_offs="3", want_last_bus_off=at(12),
               want_states=(NONE, seen("error_active", 1), seen("bus_off", 2), NONE, seen("error_active", 4),
                            seen("bus_off", 5), NONE, seen("error_active", 8), seen("bus_off", 12))),
    supervised("supervise: slcand ended by itself: said, 1 (the unit restarts it), not started again here", 1,
               ("find-can-port-link: slcand ended by itself (status 1): failing, for the unit to restart",),
               status=1, events={3: SLCAND_ENDS}, want_sleeps=("1",) * 3,
               want_trace=("slcand 1 started", "at 3", "slcand 1 ended"), want_recoveries="0",
               want_states=(NONE, seen("error_active", 1))),
    supervised("supervise: slcand's interface never came: slcand ended, said, 1 (the unit restarts it)", 1,
               ("find-can-port-link: no interface can0 from slcand on /dev/ttyS2 (its lines above say why): failing,"
                " for the unit to restart",), status=1, slcand_kind="no-interface", ups=0, want_sleeps=None,
               want_trace=started(1), want_recoveries="0"),
    *[supervised("supervise: recoveries and bus-offs holding %r before: the counts go on from %d" % (
        before, after - 1), 2, (REATTACH % ("bus-off", 1, after), UP_AGAIN, STOPPED),
                 before={"recoveries": before + "\n", "bus-offs": before + "\n"}, events={2: BUS_OFF},
                 stop_after=4, want_sleeps=("1",) * 4, want_trace=("slcand 1 started", "at 2", *started(1)[1:],
                                                                   *started(2)), want_recoveries=str(after),
                 want_bus_offs=str(after), want_last_bus_off=at(2),
                 want_states=(NONE, seen("error_active", 1), seen("bus_off", 2), NONE))
      for before, after in (("41", 42), ("0", 1), ("x", 1), ("-3", 1), ("1e9", 1), ("07", 1), ("", 1),
                            ("12345678901", 1), ("$(touch /x)", 1), ("999999998", 999999999),
                            ("1000000000", 1))],
    # Bounded: the counts stay at 999999999.
    supervised("supervise: recoveries and bus-offs at 999999999 stay there", 2,
               (REATTACH % ("bus-off", 1, 999999999), UP_AGAIN, STOPPED),
               before={"recoveries": "999999999\n", "bus-offs": "999999999\n"}, events={2: BUS_OFF}, stop_after=4,
               want_sleeps=("1",) * 4, want_trace=("slcand 1 started", "at 2", *started(1)[1:], *started(2)),
               want_recoveries="999999999", want_bus_offs="999999999", want_last_bus_off=at(2),
               want_states=(NONE, seen("error_active", 1), seen("bus_off", 2), NONE)),
    # The CAN state, as ip -details tells it, with the time it was first seen.
    supervised("supervise: each change of the CAN state recorded with the second it was seen, nothing reattached",
               1, (STOPPED,), events={2: can_line("ERROR-WARNING"), 4: can_line("ERROR-PASSIVE"),
                                      5: can_line("ERROR-ACTIVE")}, stop_after=7, want_sleeps=("1",) * 7,
               want_trace=("slcand 1 started", "at 2", "at 4", "at 5", "slcand 1 TERM"), want_recoveries="0",
               want_states=(NONE, seen("error_active", 1), seen("error_warning", 2), seen("error_passive", 4),
                            seen("error_active", 5))),
    supervised("supervise: ip's words as ip writes them (flags before the state); UNKNOWN or a word of another's is"
               " no state, and the file goes", 1, (STOPPED,),
               events={2: can_line("ERROR-PASSIVE", "<LISTEN-ONLY,BERR-REPORTING> "), 3: can_line("UNKNOWN"),
                       4: can_line("bus_off"), 5: can_line("ERROR-ACTIVE")}, stop_after=6, want_sleeps=("1",) * 6,
               want_trace=("slcand 1 started", "at 2", "at 3", "at 4", "at 5", "slcand 1 TERM"),
               want_recoveries="0",
               want_states=(NONE, seen("error_active", 1), seen("error_passive", 2), NONE, seen("error_active", 5))),
    supervised("supervise: no CAN state from the kernel (Linux 5.10's slcan): no state file; a bus-off by its"
               " carrier still counted", 2, (REATTACH % ("bus-off", 1, 1), UP_AGAIN, STOPPED), slcand_kind="no-state",
               events={2: CARRIER_OFF}, stop_after=4, want_sleeps=("1",) * 4,
               want_trace=("slcand 1 started", "at 2", *started(1)[1:], *started(2)), want_recoveries="1",
               want_bus_offs="1", want_last_bus_off=at(2), want_states=(NONE,)),
    supervised("supervise: a state left by the unit's last run goes before slcand starts: never another interface's"
               " time", 1, (STOPPED,), before={"state": "error_active 1\n"}, stop_after=2, want_sleeps=("1",) * 2,
               want_trace=started(1), want_recoveries="0", want_states=(NONE, seen("error_active", 1))),
    # Hostile timing settings: said, 255, nothing run.
    *[Row("%s %r: said, 255, nothing run" % (setting, value), mode=mode, settings={setting: value}, want_status=255,
          want_lines=(BAD_SECONDS % ((setting, value) + bounds),), want_slcand=None)
      for setting, bounds, values in (
          ("FIND_CAN_PORT_LINK_SILENCE", (0, 86400),
           ("-1", "86401", "1e3", " 5", "5 ", "05", "0x10", "99999999999999999999", "$(touch /x)", "5s", "00")),
          ("FIND_CAN_PORT_LINK_BACKOFF_MAX", (1, 3600), ("0", "3601", "abc", "60s", "-60", "060", "1.5")))
      for value, mode in zip(values, ("check", "supervise") * 8)],
    Row("check: the timing settings at their bounds are taken", mode="check", want_lines=(), want_slcand=None,
        settings={"FIND_CAN_PORT_LINK_SILENCE": "86400", "FIND_CAN_PORT_LINK_BACKOFF_MAX": "3600"}),
    Row("check: FIND_CAN_PORT_LINK_SILENCE=0 and FIND_CAN_PORT_LINK_BACKOFF_MAX=1 are taken", mode="check",
        want_lines=(), want_slcand=None,
        settings={"FIND_CAN_PORT_LINK_SILENCE": "0", "FIND_CAN_PORT_LINK_BACKOFF_MAX": "1"}),
]

# The stand-ins (tests/scripts/stand-ins): every other program the script
# calls records its arguments; supervise has its slcand, sleep, ip and date.
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand-ins")
SUPERVISED = ("slcand", "sleep", "ip", "date")


def run_row(script: str, version: str, row: Row, work: str) -> list[str]:
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    supervising = row.mode == "supervise"
    stand_ins = {name: "recorder" for name in row.stand_ins}
    if supervising:
        stand_ins.update({name: name for name in SUPERVISED})
    for name, stand_in in stand_ins.items():
        shutil.copy(os.path.join(STAND_INS, stand_in), os.path.join(bin_dir, name))
    for number, event in row.events.items():
        with open(os.path.join(work, "at-%d" % number), "w") as out:
            out.write(event + "\n")
    if row.slcand_kind:
        open(os.path.join(work, row.slcand_kind), "w").close()
    if row.before:
        os.makedirs(os.path.join(work, "before"))
    for name, text in row.before.items():
        with open(os.path.join(work, "before", name), "w") as out:
            out.write(text)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "RECORD": work, "SCRIPT": script, "MODE": row.mode,
           "STAND_IN_PATH": bin_dir + (":/usr/bin:/bin" if row.full_path else ""),
           "HAS_PORT": "n" if row.port is None else "y", "PORT": row.port or "",
           "ARGS_GIVEN": "n" if row.args is None else "y",
           "FAKE_NET": "y" if supervising else "n", "STOP_AFTER": str(row.stop_after), "EPOCH": str(EPOCH),
           **row.settings}
    if row.main_pid:
        env["MAINPID"] = row.main_pid
    # A PID namespace of its own too, so that nothing the row started outlives
    # it, even when it runs over its time.
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                           "--mount-proc", "sh", os.path.join(STAND_INS, "link-namespace"), *(row.args or ())], env=env, capture_output=True,
                          text=True, timeout=60)

    def read(name: str) -> Optional[str]:
        path = os.path.join(work, name)
        return open(path).read().strip() if os.path.exists(path) else None

    def lines_of(name: str) -> Optional[tuple[str, ...]]:
        text = read(name)
        return None if text is None else tuple(text.splitlines())

    got = [done.returncode, tuple((read("out") or "").splitlines()), read("slcand-args"), read("ip-args")]
    want = [row.want_status, tuple(line.replace("{version}", version) for line in row.want_lines), row.want_slcand,
            row.want_ip]
    names = ["exit status", "lines", "slcand's arguments", "ip's arguments"]
    if supervising:
        final_state = row.want_states[-1] if row.want_states else NONE
        files = ["bus-offs", "interface", "recoveries"] + ["last-bus-off"] * (row.want_last_bus_off is not None) + [
            "state"] * (final_state != NONE)
        got += [lines_of("trace"), read("left-recoveries"), read("left-bus-offs"), read("left-last-bus-off"),
                lines_of("states") or (), read("left-state") or NONE, read("state-files")]
        want += [row.want_trace, row.want_recoveries, row.want_bus_offs if row.want_recoveries is not None else None,
                 row.want_last_bus_off, row.want_states,
                 final_state, "\n".join(sorted(files)) if row.want_recoveries is not None else ""]
        names += ["the trace", "the recoveries file", "the bus-offs file", "the last-bus-off file",
                  "the state file wait by wait", "the state file at the end", "the files in /run/find-can-port-link"]
        if row.want_sleeps is not None:
            got.append(lines_of("sleeps"))
            want.append(row.want_sleeps)
            names.append("the waits")
    problems = ["%s: %r, want %r" % (name, have, wanted) for name, have, wanted in zip(names, got, want)
                if have != wanted]
    if os.path.exists("/x"):
        problems.append("a setting ran a command (/x exists)")
    return problems + ([done.stderr.strip()] if problems and done.stderr.strip() else [])


class LinkScript(unittest.TestCase):
    script: str
    version: str

    def test_rows(self) -> None:
        if os.geteuid() != 0 or not shutil.which("dash") or not shutil.which("unshare"):
            expected.cannot_run(self, "needs root (a private mount namespace for /run and /dev), dash and unshare")
        for row in ROWS:
            with self.subTest(row.name):
                with tempfile.TemporaryDirectory(prefix="fcp-link-script-") as work:
                    self.assertEqual(run_row(self.script, self.version, row, work), [])


def main() -> int:
    LinkScript.script, LinkScript.version = os.path.abspath(sys.argv[1]), sys.argv[2]
    return expected.run_tests(LinkScript)


if __name__ == "__main__":
    sys.exit(main())
