#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The initramfs hook: built into an image by mkinitramfs, then its init-bottom script run at boot on the real driver.

    python3 -m tests.uart.initramfs_test STAGE ADAPTER_SIM LINE_REPORT --cache DIR [--tool BINARY]   (from the top)

1. mkinitramfs, from this Debian 12 root's initramfs-tools, builds an image
   with the installed hook and init-bottom script in a configuration
   folder of the test's own (-d), so /etc/initramfs-tools is neither read
   nor changed: with FIND_CAN_PORT=y in its conf.d, lsinitramfs must list
   the tool, find-can-port-check, find-can-port-path, find-can-port-boot,
   find-can-port-initramfs, unshare, the script and the settings the hook
   carried in, as given; without it, none of them.
2. The virtual PC (see tests/vm/vm.py) boots with the tool (--tool, else the
   installed one; CI passes the static musl build), the other three and
   the script in its busybox initramfs, the settings the hook wrote, an
   adapter on ttyS3 (its clock raised, so the line can run at 2000000) and
   silent ports before it, and runs the script as initramfs-tools would,
   with a made root at ${rootmnt}, once for each row of ROOTS: the root's
   own getty links decide (the image carries none), and /run/can-port and
   the script's lines in the kernel's log must say what the row says.

STAGE is an install prefix (bin/, lib/find-can-port/find-can-port-boot,
share/initramfs-tools/). Needs initramfs-tools and qemu-system-x86; under
CI=true a step that cannot run is a failure. The whole boot, with the
package installed in a Debian root, is tests/system/boot_test.py's.
"""

from __future__ import annotations

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.lib import expected
from tests.system.boot_checks import WAIT_S
from tests.simulator.sim import Port
from tests.vm import vm
from tests.vm.machines import guest_file

FOUND = "find-can-port: the CAN adapter answered on /dev/ttyS3 (/run/can-port)"

# bin is usr/bin in a merged-/usr image, as Debian 12's
WANTED_IN_IMAGE = tuple(("bin/" + name, "usr/bin/" + name)
                        for name in ("find-can-port", "find-can-port-check", "find-can-port-path", "find-can-port-boot",
                                     "find-can-port-initramfs", "unshare")
                        ) + (("scripts/init-bottom/find-can-port",), ("conf/find-can-port",))
# The wait lets the scan go on until the adapter answers: at the worst
# single-scan miss rate measured on loaded CPUs (MISS_RATE in
# tests/system/boot_checks.py, which counts this test among its 6 boots),
# 30 s of rounds of 3 scans miss a correct tool with a chance below 5.8e-9
# a boot (see WAIT_S there).
SETTINGS = "FIND_CAN_PORT_WAIT=%d\n" % WAIT_S
# What the hook must write: the settings quoted as given.
CARRIED = "FIND_CAN_PORT_WAIT='%d'\n" % WAIT_S
REFUSED = "find-can-port: not scanning for the CAN adapter: a scan is not safe here (the lines above say why)"
NO_ROOT = "find-can-port: not scanning for the CAN adapter: no root file system at '/nowhere' to read its gettys from"
# A row: its name, the root the script is given (guest/scan-roots makes it
# in the guest), what /run/can-port must hold, a line the kernel's log must
# have. One boot runs them in turn, each logging only its own lines.
ROOTS = (
    ("the root's getty on ttyS3, enabled by an absolute link into its /lib (the image has no link): no scan",
     "/root-getty", "none", REFUSED),
    ("the image's own link on ttyS3, the root has none: the root's view wins, found", "/root-plain", "/dev/ttyS3", FOUND),
    ("no root mounted: no scan", "/nowhere", "none", NO_ROOT),
)
BOOT = guest_file("scan-roots", "uart") + "".join("scan_root %d %s\n" % (row, row_root[1])
                                                  for row, row_root in enumerate(ROOTS))


def build_image(guest: vm.Guest, stage: str, work: str, enabled: bool) -> list[str]:
    """mkinitramfs with the installed hook and script, for Debian's kernel; what is wrong with the image."""
    conf = os.path.join(work, "conf")
    for folder in ("hooks", "scripts/init-bottom", "conf.d"):
        os.makedirs(os.path.join(conf, folder))
    with open(os.path.join(conf, "initramfs.conf"), "w") as out:
        out.write(guest_file("initramfs.conf", "uart"))
    if enabled:
        with open(os.path.join(conf, "conf.d", "find-can-port"), "w") as out:
            out.write("FIND_CAN_PORT=y\n" + SETTINGS)
    # The hook, installed for STAGE, takes the programs from there.
    initramfs_tools = os.path.join(stage, "share", "initramfs-tools")
    shutil.copy(os.path.join(initramfs_tools, "hooks", "find-can-port"), os.path.join(conf, "hooks"))
    shutil.copy(os.path.join(initramfs_tools, "scripts", "init-bottom", "find-can-port"),
                os.path.join(conf, "scripts", "init-bottom"))
    image = os.path.join(work, "initrd.img")
    # mkinitramfs reads the kernel's configuration from /boot: in a mount
    # namespace of its own, /boot is that of the Debian kernel the virtual
    # PC boots (from the cache); the machine's own is left alone. The
    # kernel's modules are not needed: the image gets none (mkinitramfs
    # warns of that, and goes on).
    boot_dir = os.path.dirname(guest.kernel)
    version = os.path.basename(guest.kernel)[len("vmlinuz-"):]
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    inside = 'mount --bind "$1" /boot && exec mkinitramfs -d "$2" -o "$3" "$4"'
    made = subprocess.run(namespace + ["sh", "-c", inside, "sh", boot_dir, conf, image, version],
                          capture_output=True, text=True)
    if made.returncode != 0:
        return ["mkinitramfs failed (exit %d): %s" % (made.returncode, (made.stdout + made.stderr)[-2000:])]
    listed = subprocess.run(["lsinitramfs", image], capture_output=True, text=True, check=True).stdout.split()
    print("initramfs: mkinitramfs made %d bytes, %d entries (FIND_CAN_PORT %s)" % (
        os.path.getsize(image), len(listed), "y" if enabled else "unset"))
    if enabled:
        problems = ["the image has no %s" % wanted[0] for wanted in WANTED_IN_IMAGE if not set(wanted) & set(listed)]
        unpacked = os.path.join(work, "unpacked")
        subprocess.run(["unmkinitramfs", image, unpacked], check=True, capture_output=True)
        carried = "".join(open(path).read() for path in glob.glob(os.path.join(unpacked, "**", "conf", "find-can-port"),
                                                                  recursive=True))
        if carried != CARRIED:
            problems.append("the image's conf/find-can-port holds %r, want %r" % (carried, CARRIED))
        return problems
    return ["the image has %s without FIND_CAN_PORT=y" % wanted[0] for wanted in WANTED_IN_IMAGE
            if set(wanted) & set(listed)]


def boot(guest: vm.Guest, sim: str, tool: str, line_report: str, stage: str) -> list[str]:
    def read(*path: str) -> bytes:
        with open(os.path.join(stage, *path), "rb") as script:
            return script.read()

    files = {"bin/find-can-port-path": read("bin", "find-can-port-path"),
             # find-can-port-path asks the check before it scans (the guest's console is hvc0).
             "bin/find-can-port-check": read("bin", "find-can-port-check"),
             "bin/find-can-port-boot": read("lib", "find-can-port", "find-can-port-boot"),
             "bin/find-can-port-initramfs": read("lib", "find-can-port", "find-can-port-initramfs"),
             "scripts/init-bottom/find-can-port": read("share", "initramfs-tools", "scripts", "init-bottom",
                                                       "find-can-port"),
             "conf/find-can-port": CARRIED.encode()}
    ports = {**{index: Port("silent") for index in range(3)}, 3: Port("adapter")}
    # The adapter hears only 2000000: its port's clock is raised to make it.
    result = vm.boot(guest, sim, tool, line_report, ports, repeat=0, before=BOOT, base_baud={3: 2000000}, files=files)
    problems = []
    for row, (name, _, want, line) in enumerate(ROOTS):
        found = [text.split(" ", 2)[2] for text in result.lines if text.startswith("can-port %d " % row)]
        logged = [text.split(" ", 2)[2] for text in result.lines if text.startswith("kmsg %d " % row)]
        print("initramfs: %s: /run/can-port %s; the kernel's log: %s" % (name, found, logged))
        if found != [want]:
            problems.append("%s: /run/can-port holds %s, want %s" % (name, found, want))
        if line not in logged:
            problems.append("%s: the kernel's log has no %r" % (name, line))
    print("initramfs: the boot took %.1f s%s" % (result.seconds, ", booted twice" if result.boots > 1 else ""))
    return problems


class Initramfs(unittest.TestCase):
    options: argparse.Namespace

    def test_image_and_boot(self) -> None:
        options = self.options
        stage = os.path.abspath(options.stage)
        tool = os.path.abspath(options.tool or os.environ.get("FCP_INITRAMFS_TOOL")
                               or os.path.join(stage, "bin", "find-can-port"))
        if not shutil.which("mkinitramfs"):
            expected.cannot_run(self, "needs mkinitramfs (Debian package initramfs-tools)")
        guest = vm.guest_for(self, options.cache)
        for enabled, name in ((True, "with FIND_CAN_PORT=y the image holds the four programs, the script and the settings"),
                              (False, "without it the image holds none of them")):
            with self.subTest(name):
                with tempfile.TemporaryDirectory(prefix="fcp-initramfs-") as work:
                    self.assertEqual(build_image(guest, stage, work, enabled), [])
        with self.subTest("the init-bottom script reads the root's gettys, and finds the adapter on ttyS3 with " + tool):
            self.assertEqual(boot(guest, options.sim, tool, options.line_report, stage), [])


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("stage")
    vm.add_arguments(parser)
    parser.add_argument("--tool", help="the find-can-port the virtual PC runs (default: the installed one)")
    Initramfs.options = parser.parse_args()
    return expected.run_tests(Initramfs)


if __name__ == "__main__":
    sys.exit(main())
