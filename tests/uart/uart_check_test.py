#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""find-can-port-check on the kernel's own serial driver, in the virtual PC.

    python3 -m tests.uart.uart_check_test CHECK ADAPTER_SIM TOOL LINE_REPORT --cache DIR --schema FILE \
        --check-tables FILE   (from the top of the tree)

One boot (see tests/vm/vm.py) whose ports are set up, as guest root and before
the check runs, as the reasons it must tell apart: the ISA ports at their
base baud of 115200, ttyS1 the kernel's console, ttyS2 and ttyS6 with their
clock raised so that 2000000 is exact, ttyS3 a node with no UART behind it,
ttyS4 with a base baud of 3000000 (2000000 is then 1500000), ttyS5 held open
by another program, a getty (a program that calls itself agetty) holding the
console, every node root:dialout 0660, and a USB serial adapter (QEMU's
FTDI, 0403:6001, the kernel's ftdi_sio: /dev/ttyUSB0). The check runs as
root, as root with --json and as a user outside dialout; the tool never
runs. Each port's entry must give its verdict and reasons, ttyS9 and
ttyUSB0 must be listed as not scanned with their drivers (and the USB ids),
the report must begin by saying a scan is not safe (the console and the
getty), the console and its getty must lead the next steps, the JSON must
follow the manual page's schema and agree with the text, the exit statuses
must be 3 (a port can, a scan is not safe) and 1, --safe-to-scan must
refuse for the console, and no port may receive a byte but the console's
kernel messages.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import unittest

from tests.lib import check_tables, expected, json_schema
from tests.vm import vm
from tests.vm.machines import guest_file

FILES = {
    "etc/passwd": b"root:x:0:0:root:/:/bin/sh\nada:x:1000:1000::/:/bin/sh\n",
    "etc/group": b"root:x:0:\ndialout:x:20:\nada:x:1000:\n",
}
KERNEL_LINE = re.compile(rb"\[ *\d+\.\d+\] ")
SLOW = "too slow for the adapter: this UART runs at most 115200 baud, not 2000000"
# port -> the verdict and the reasons the entry must give, as root
AS_ROOT = {
    0: ("cannot", [SLOW]),
    1: ("cannot", [SLOW, "the system console", "in use by another program: agetty (pid "]),
    2: ("can", []),
    3: ("cannot", ["no UART behind the node"]),
    4: ("cannot", ["the wrong speed for the adapter: asked for 2000000, this UART would run at 1500000 (-25.0 %)"]),
    5: ("cannot", [SLOW, "in use by another program: line-report (pid "]),
    6: ("can", []),
    7: ("cannot", [SLOW]),
    8: ("cannot", [SLOW]),
}
# The answer first: a scan is not safe, for the console and the getty on ttyS1
SAFETY = ["scan: not safe here, so find-can-port-path will not scan (--force makes it):",
          "    - /dev/ttyS1 is a console of the kernel: its messages go there, and the query would too",
          "    - a login prompt runs on /dev/ttyS1, and the query would be its input (held by agetty (pid "]
# The gate alone: the report's reasons, word for word (the stand-in getty keeps no login record: the walk through
# the processes sees it, for the gate as for the report)
GATE = [line[len("    - "):] for line in SAFETY[1:]]
# The serial devices it must list as not scanned: the heading, and the driver line's start
OTHERS = {
    "ttyS9": "    driver serial, device 4:73",
    "ttyUSB0": "    driver ftdi_sio, USB 0403:6001",
}
NOT_SCANNED = ": not scanned: find-can-port scans only /dev/ttyS0 to /dev/ttyS8, so an adapter here is never found"
# The next steps as root, most important first: how each begins
STEPS = ["find-can-port would write its queries to the system console on /dev/ttyS1",
         "a login prompt (getty) runs or is enabled on /dev/ttyS1",
         "the UARTs of /dev/ttyS0, /dev/ttyS1, /dev/ttyS4, /dev/ttyS5, /dev/ttyS7, /dev/ttyS8 cannot make 2000000",
         "the adapter may be on /dev/ttyS9 or /dev/ttyUSB0 (USB 0403:6001), which find-can-port never scans"]


def entries(lines: list[str]) -> dict[int, list[str]]:
    """Each port's entry: the verdict line, then its reasons ("- ...") and facts."""
    found: dict[int, list[str]] = {}
    current = None
    for line in lines:
        if line.startswith("/dev/ttyS"):
            current = int(line[len("/dev/ttyS"):line.index(":")])
            found[current] = [line]
        elif current is not None and line.startswith("    "):
            found[current].append(line.strip())
    return found


def check_json(result: vm.Result, root: dict[int, list[str]]) -> list[str]:
    """The --json document: the manual page's schema, and the text's verdicts and other devices."""
    text = next((line[len("json "):] for line in result.lines if line.startswith("json ")), "")
    try:
        document = json.loads(text)
    except ValueError as error:
        return ["the --json output is no JSON (%s): %r" % (error, text[:200])]
    problems = json_schema.problems(document, UartCheck.options.schema)
    verdicts = {port["index"]: port["verdict"] for port in document["ports"]} if not problems else {}
    words = check_tables.load(UartCheck.options.check_tables)["VERDICTS"]
    for index, entry in root.items():
        if verdicts and index < expected.PORT_COUNT and not entry[0].endswith(": " + words.get(verdicts[index], "?")):
            problems.append("the JSON says ttyS%d %s, the text %r" % (index, verdicts.get(index), entry[0]))
    others = {device["name"]: device for device in document.get("other_devices", [])}
    usb = (others.get("ttyUSB0") or {}).get("usb") or {}
    if (others.get("ttyUSB0") or {}).get("driver") != "ftdi_sio" or (usb.get("vendor"), usb.get("product")) != (
            "0403", "6001"):
        problems.append("the JSON's ttyUSB0 is %r" % others.get("ttyUSB0"))
    return problems


def check(result: vm.Result) -> list[str]:
    problems = []
    output = {who: [line[len(who) + 1:] for line in result.lines if line.startswith(who + " ")]
              for who in ("root", "user", "gate")}
    status = {who: next((line.split()[1] for line in result.lines if line.startswith(who + "-status ")), None)
              for who in ("root", "json", "user", "gate")}
    # root: ttyS2 and ttyS6 can carry the adapter, but a scan is not safe (3); the user may open none (1).
    if status != {"root": "3", "json": "3", "user": "1", "gate": "3"}:
        problems.append("exit statuses %s, want root 3 (and with --json), user 1, --safe-to-scan 3" % status)
    if len(output["root"]) < len(SAFETY) or any(not line.startswith(want)
                                                for line, want in zip(output["root"], SAFETY)):
        problems.append("as root, the report begins %s, want %s" % (output["root"][:4], SAFETY))
    if len(output["gate"]) != len(GATE) or any(not line.startswith(want) for line, want in zip(output["gate"], GATE)):
        problems.append("--safe-to-scan printed %s, want %s" % (output["gate"], GATE))
    root = entries(output["root"])
    for index, (verdict, reasons) in AS_ROOT.items():
        entry = root.get(index, ["(no entry)"])
        if not entry[0].endswith(": " + check_tables.load(UartCheck.options.check_tables)["VERDICTS"][verdict]):
            problems.append("as root, %s; want %s" % (entry[0], verdict))
        told = [line[2:] for line in entry if line.startswith("- ")]
        for reason in reasons:
            if not any(line.startswith(reason) for line in told):
                problems.append("as root, ttyS%d does not say %r: %s" % (index, reason, told))
        if len(told) != len(reasons):
            problems.append("as root, ttyS%d gives the reasons %s, want %s" % (index, told, reasons))
    if "summary: the adapter can be found on /dev/ttyS2, /dev/ttyS6" not in output["root"]:
        problems.append("as root, no summary naming ttyS2 and ttyS6: %r" % output["root"][-8:])
    for name, driver in OTHERS.items():
        at = output["root"].index("/dev/" + name + NOT_SCANNED) if "/dev/" + name + NOT_SCANNED in output[
            "root"] else -1
        if at < 0 or not output["root"][at + 1].startswith(driver):
            problems.append("as root, %s is not listed as not scanned with %r" % (name, driver))
    steps = output["root"][output["root"].index("next steps, most important first:") + 1:] if (
        "next steps, most important first:" in output["root"]) else []
    steps = re.sub(r"\n +(?! *[0-9]+\. )", " ", "\n".join(steps)).splitlines()  # each step's wrapped lines joined
    if len(steps) != len(STEPS) or any(not step.startswith("  %d. %s" % (number, want))
                                       for number, (step, want) in enumerate(zip(steps, STEPS), start=1)):
        problems.append("as root, the next steps are %s, want them to begin %s" % (steps, STEPS))
    problems += check_json(result, root)
    user = entries(output["user"])
    for index in range(9):
        if "- not permitted: you are not in group dialout" not in user.get(index, []):
            problems.append("as a user outside dialout, ttyS%d: %s" % (index, user.get(index)))
    if not any(line.startswith("summary: the adapter cannot be found on any port; the commonest reason: "
                               "not permitted (9 of 9 ports)") for line in output["user"]):
        problems.append("as a user, the summary is %r" % output["user"][-1:])
    for index, received in sorted(result.received.items()):
        # The console gets the kernel's own messages (its last: "reboot:
        # Power down"), each line stamped with the time.
        foreign = [line for line in received.split(b"\r\n") if line and not (index == 1 and KERNEL_LINE.match(line))]
        if foreign:
            problems.append("ttyS%d received %s while the check ran" % (index, received.hex(" ")))
    return problems


class UartCheck(unittest.TestCase):
    options: argparse.Namespace

    def test_every_reason_on_the_real_driver(self) -> None:
        options = self.options
        guest = vm.guest_for(self, options.cache, more_modules=vm.USB_SERIAL_MODULES)
        with open(options.check, "rb") as binary:
            files = {**FILES, "bin/find-can-port-check": binary.read()}
        result = vm.boot(guest, options.sim, options.tool, options.line_report, {}, no_uart=(3,), repeat=0,
                         before=guest_file("check-ports", "uart"), files=files, append="console=ttyS1", devices=vm.USB_SERIAL)
        for who in ("root", "user"):
            print("\nfind-can-port-check as %s:" % who)
            print("\n".join("    " + line[len(who) + 1:] for line in result.lines if line.startswith(who + " ")))
        print("(%.1f s%s)" % (result.seconds, ", booted twice" if result.boots > 1 else ""))
        self.assertEqual(check(result), [])


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("check")
    parser.add_argument("sim", help="adapter-sim, which plays each port's far end")
    parser.add_argument("tool")
    parser.add_argument("line_report")
    parser.add_argument("--cache", required=True, help="where Debian's kernel and busybox are kept")
    parser.add_argument("--schema", required=True, help="the JSON schema of the output (find-can-port-check(1))")
    parser.add_argument("--check-tables", required=True, help="check-tables.json, the check's verdicts and their words")
    UartCheck.options = parser.parse_args()
    return expected.run_tests(UartCheck)


if __name__ == "__main__":
    sys.exit(main())
