# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""What every system test knows of the tool, written out once.

The bytes on the line, the tool's other fixed values, the flags the line
setup touches, how a settings report reads (line_format.h prints it), the
check of a port the scan set up, the speed the 8250 driver really sets, the
last port a scan reached, and the rule that a test CI cannot run is a
failure there. Written out here, not taken from the tool's own constants,
so a wrong constant in the tool is caught.
"""

from __future__ import annotations

import os
import termios
import unittest

QUERY = bytes([0x0D, 0x4E, 0x0D, 0x00, 0x00])  # CR N CR NUL NUL
MATCH = b"0x1234"  # what the tool looks for at the start of a reply
REPLY = MATCH + b"\r"  # what the simulated adapter answers
REPLY_BUFFER_SIZE = 10  # what one read may take
PORT_COUNT = 9  # /dev/ttyS0 to /dev/ttyS8
ATTEMPTS_PER_PORT = 3
ATTEMPT_PAUSE_US = 100
NOT_FOUND = 100
LINE_SPEED = 2000000
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for the system tests

# The flags the setup clears for raw mode, word by word; and every flag it
# may touch at all (CBAUD: the speed).
RAW_CLEAR_NAMES = {
    "iflag": ("IGNBRK", "BRKINT", "PARMRK", "ISTRIP", "INLCR", "IGNCR", "ICRNL", "IXON"),
    "lflag": ("ISIG", "ICANON", "ECHO", "ECHONL", "IEXTEN"),
    "oflag": ("OPOST",),
}
RAW_CLEARS = {word: sum(getattr(termios, name) for name in names) for word, names in RAW_CLEAR_NAMES.items()}
CFLAG_SET = termios.CS8 | termios.CREAD | termios.CLOCAL  # and CSIZE, PARENB, CSTOPB, CRTSCTS cleared
CFLAG_CHECKED = termios.CSIZE | termios.PARENB | termios.CSTOPB | termios.CRTSCTS | termios.CREAD | termios.CLOCAL
TOUCHED = {**RAW_CLEARS, "cflag": termios.CBAUD | CFLAG_CHECKED}

Settings = dict[str, int]  # ispeed, ospeed (in baud), iflag, oflag, cflag, lflag, vmin, vtime


def parse_settings(words: str) -> Settings:
    """"ispeed=9600 ospeed=9600 iflag=0x500 ..." (line_format.h), without its label."""
    return {name: int(value, 0) for name, _, value in (word.partition("=") for word in words.split())}


def speed_for_line(base_baud: int) -> int:
    """The speed the 8250 driver really sets when asked for LINE_SPEED on a UART of `base_baud`
    (its clock / 16), or 0 where it refuses the speed and keeps the line's old one: it accepts up to
    about 1 % over the base baud and writes the divisor round(base_baud / LINE_SPEED)."""
    if base_baud * 101 < LINE_SPEED * 100:
        return 0
    return base_baud // ((2 * base_baud + LINE_SPEED) // (2 * LINE_SPEED))


def last_reached(status: int) -> int:
    """The last port a scan that ended with `status` opened."""
    return PORT_COUNT - 1 if status == NOT_FOUND else status


def check_line(index: int, after: Settings, speed: int | None = LINE_SPEED, before: Settings | None = None) -> list[str]:
    """A port the scan set up: 8N1 raw, no RTS/CTS, VMIN 1 VTIME 1, at `speed` (None: not checked);
    with `before`, nothing changed outside the flags the setup touches."""
    problems = []

    def expect(what: str, got: int, want: int) -> None:
        if got != want:
            problems.append("ttyS%d %s is %#x, want %#x" % (index, what, got, want))

    speeds = () if speed is None else (("ispeed", speed), ("ospeed", speed))
    for name, want in speeds + (("vmin", 1), ("vtime", 1)):
        expect(name, after[name], want)
    expect("cflag", after["cflag"] & CFLAG_CHECKED, CFLAG_SET)
    for word, cleared in RAW_CLEARS.items():
        expect(word + " (the flags raw mode clears)", after[word] & cleared, 0)
    if before is not None:
        for word, touched in TOUCHED.items():
            expect(word + " (changed outside the setup's flags)", (after[word] ^ before[word]) & ~touched, 0)
    return problems


def in_ci() -> bool:
    return os.environ.get("CI") == "true"


def cannot_run(test: unittest.TestCase, why: str) -> None:
    """A test that cannot run here: skipped, except under CI, which must run every test."""
    if in_ci():
        test.fail("CI must run this, but cannot: " + why)
    test.skipTest(why)


def run_tests(case: type[unittest.TestCase]) -> int:
    """Runs one table's TestCase (its rows are subtests); the exit status for CTest: 77 if all was skipped."""
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(case))
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped and len(result.skipped) == result.testsRun else 0
