#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The release's amd64 package at boot on the systems beside Debian 12's initramfs-tools.

    python3 -m tests.system.boot_systems_test DIST ADAPTER_SIM LINE_REPORT --kernel-cache DIR --cache DIR   (from the top, as root)

Two roots of tests/vm/debian.py, kept in --cache:
- Debian 11 (bullseye: systemd 247, initramfs-tools) with its own kernel,
  as a Debian 11 system boots: the package installed with dpkg -i,
  find-can-port.service enabled. The unit must leave ttyS2 in
  /run/can-port and say how it waited for udev (247's udevadm has no wait
  command).
- Debian 12 with dracut in place of initramfs-tools, and the kernel the
  boot test boots: the package installed (dracut's image, made again by
  the package's trigger, must hold nothing of it), the module asked for in
  /etc/dracut.conf.d as the README gives it and dracut --force run, the
  unit enabled too. The pre-pivot hook must leave ttyS2 in /run/can-port
  once the root is mounted, before it starts (the unit keeps it); with
  console=ttyS0 on the kernel's command line and a getty enabled on ttyS1
  after the image was made (the hook reads the root's links), neither
  scans, and both say why, naming each (one boot). After the boots:
  dpkg --remove, and dracut --force with the opt-in still there must work;
  dpkg --purge after enabling both units must leave no link of them.
In each root `systemd-analyze verify` checks the shipped unit, the example and the test's report unit. The boots,
the ports and the report are tests/vm/debian.py's, the checks
tests/system/boot_checks.py's: four ISA ports clocked for 2000000, adapter-sim's adapter on ttyS2, a
report unit that writes what it found into the image and powers off. Two
guests run at once at most.

Needs root, debootstrap, e2fsprogs and qemu-system-x86; under CI=true a
step that cannot run is a failure.
"""

from __future__ import annotations

import os
import subprocess
import sys
from typing import Optional

from tests.system import boot_checks, booted
from tests.system.booted import Case, systemctl
from tests.vm import debian
from tests.vm.debian import in_root, kernel_of, write

# The settings of every boot here that must find the adapter. The dracut
# hook scans early in the initramfs, while its own services start on the
# guest's one CPU: on 2 host CPUs its scans missed the adapter in 4 of 7
# (3 boots), at most 0.93 a scan at a one-sided 99 % bound; the Debian 11
# unit's found it in the first scan in 5 of 5. (A fourth run since: 0
# misses in 1 scan, 1 of 1.) So both scan 20 times a
# round for up to 60 s (FIND_CAN_PORT_SCANS=20, FIND_CAN_PORT_WAIT=60): a
# round takes under 3 s, so at least 20 rounds of 20 scans, 400 scans.
# The misses came in the initramfs's first seconds, while its services
# start; the scans are not independent, so a round counts as one try, as
# boot_checks counts them. Past the first 10 s a round misses at most as
# often as a loaded boot's (boot_checks.MISS_RATE, 15 %), and the wait
# leaves at least 16 rounds after them: a correct tool misses the adapter
# with a chance below 0.15 ** 16 = 6.6e-14 a boot, and the two boots here
# that need a scan fail a run below 1.4e-13, far under 1e-6. The bound
# rests on the misses ending with the first seconds, as they did in every
# boot measured. The wait costs time only when a scan misses.
WAIT_S = 60
SCANS = 20
SETTINGS = "FIND_CAN_PORT_WAIT=%d\nFIND_CAN_PORT_SCANS=%d\n" % (WAIT_S, SCANS)
# The README's opt-in, as it gives it (guest/dracut-opt-in.conf), and the settings.
DRACUT_OPT_IN = "guest/dracut-opt-in.conf"
# systemd 247's udevadm has no wait command: find-can-port-boot settles.
BULLSEYE_WAIT = ("waiting for udev to set up /sys/class/tty/ttyS0 /sys/class/tty/ttyS1 /sys/class/tty/ttyS2"
                 " /sys/class/tty/ttyS3 (udevadm settle: this udevadm has no wait command)")
WAIT_VERB_FAULT = "Unknown command verb wait"
IN_DRACUT_IMAGE = ("usr/bin/find-can-port", "usr/bin/find-can-port-path", "usr/bin/find-can-port-check",
                   "usr/lib/find-can-port/find-can-port-boot", "usr/lib/find-can-port/find-can-port-initramfs",
                   "usr/bin/unshare", "usr/lib/dracut/hooks/pre-pivot/90-find-can-port.sh",
                   "etc/conf.d/find-can-port.conf")


def check_bullseye(result: debian.Boot) -> list[str]:
    """Debian 11, the unit enabled: found, given to the site's unit, udev settled for (no wait command there)."""
    problems = boot_checks.check_found(result)
    problems += boot_checks.check_unit(result, "find-can-port.service", ["active", "enabled"])
    problems += boot_checks.check_unit(result, "systemd-udev-settle.service", ["inactive", "static"])
    for text, times in ((BULLSEYE_WAIT, 1), (boot_checks.FOUND_UNIT, 1), (WAIT_VERB_FAULT, 0)):
        problems += debian.check_once(result, text, "unit", times=times)
    return problems


def show(name: str, result: Optional[debian.Boot], problems: list[str]) -> None:
    """boot_checks' lines of the case; the site's and the wait's lines of the journal; what went wrong."""
    boot_checks.show(name, result, problems)
    for text in (WAIT_VERB_FAULT, "can-link", "EXT4-fs (vda): mounted") if result is not None else ():
        for line in debian.lines_with(result, text)[:1]:
            print("    " + line)
    for problem in problems:
        print("    problem: " + problem)


CASES = (
    Case("Debian 11, the unit enabled: /run/can-port holds ttyS2, udev settled for", "bullseye", check_bullseye),
    Case("Debian 12 with dracut, the opt-in: the hook leaves ttyS2 once the root is mounted, the unit keeps it",
         "dracut", boot_checks.check_initramfs),
    Case("Debian 12 with dracut, console=ttyS0 and a getty enabled on ttyS1 after the image was made: the hook"
         " and the unit refuse naming both, no query sent", "dracut-getty",
         boot_checks.check_refused((0, 1), in_initramfs=True), append="console=ttyS0"),
)
# The test's own dracut module, which raises the ports' clocks.
CLOCK_MODULE = tuple(("guest/89boot-test-clock/" + name, "usr/lib/dracut/modules.d/89boot-test-clock/" + name)
                     for name in ("module-setup.sh", "boot-test-clock.sh"))


class BootSystemsTest(booted.Booted):
    tag = "boot-systems"

    def test_boot_systems(self) -> None:
        # Debian 11: the initramfs-tools clock hook, the package
        # (its trigger makes the initramfs again), the settings, the unit
        # enabled.
        root = self.root("bullseye", boot_checks.REPORT_FILES)
        with self.subTest("Debian 11: dpkg -i installs the package; systemd 247 verifies its unit"):
            self.install(root)
            boot_checks.site(root)
            self.verify(root, *boot_checks.VERIFIED)
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        systemctl(root, "enable", "find-can-port.service", "can-link.service")
        self.image("bullseye", root)

        # Debian 12 with dracut: the test's clock module, the package (the
        # trigger makes the image again, without the module: nobody asked
        # for it), then the opt-in and dracut --force; the unit enabled too,
        # so it must keep what the initramfs found.
        root = self.root("dracut", boot_checks.REPORT_FILES + CLOCK_MODULE, clock=False)
        write(os.path.join(root, "etc/dracut.conf.d/20-boot-test-clock.conf"), 'add_dracutmodules+=" boot-test-clock "\n')
        kernel, initrd = kernel_of(root)
        image, version = "/boot/" + os.path.basename(initrd), os.path.basename(kernel)[len("vmlinuz-"):]
        with self.subTest("dracut: dpkg -i installs the package; the image made then has nothing of it"):
            self.install(root)
            boot_checks.site(root)
            self.verify(root, *boot_checks.VERIFIED)
            listed = in_root(root, "lsinitrd", image)
            self.assertIn("line-report", listed, "the test's clock module is in the image the trigger made")
            self.assertEqual([line for line in listed.splitlines() if "can-port" in line], [],
                             "without the opt-in the image holds nothing of the package")
        with open(os.path.join(booted.HERE, DRACUT_OPT_IN)) as opt_in:
            write(os.path.join(root, "etc/dracut.conf.d/find-can-port.conf"), opt_in.read() + SETTINGS)
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        in_root(root, "dracut", "--force", image, version)
        with self.subTest("dracut with the opt-in: the programs, the hook and the settings in the image"):
            listed = in_root(root, "lsinitrd", image)
            names = {line.split()[-1] for line in listed.splitlines() if line.split()}
            self.assertEqual([name for name in IN_DRACUT_IMAGE if name not in names], [])
            conf = in_root(root, "lsinitrd", "-f", "etc/conf.d/find-can-port.conf", image)
            self.assertEqual(conf.splitlines(), ["export FIND_CAN_PORT_WAIT='%d'" % WAIT_S,
                                                 "export FIND_CAN_PORT_SCANS='%d'" % SCANS])
        systemctl(root, "enable", "find-can-port.service", "can-link.service")
        self.image("dracut", root)
        # A login prompt enabled on ttyS1 after the image was made, and no
        # dracut --force: the hook must read the root's link at boot.
        systemctl(root, "enable", "serial-getty@ttyS1.service")
        with self.subTest("dracut: the image carries no getty link of its own (the hook reads the root's)"):
            listed = in_root(root, "lsinitrd", image)
            self.assertNotIn("getty.target.wants/serial-getty@ttyS1.service", listed)
        self.image("dracut-getty", root)

        self.boot_cases(CASES, show)

        with self.subTest("dracut: dpkg --remove with the README's opt-in left in place; dracut --force still works"):
            in_root(root, "dpkg", "--remove", "find-can-port")
            made = subprocess.run(["chroot", root, "dracut", "--force", image, version], capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, (made.stdout + made.stderr)[-2000:])
            listed = in_root(root, "lsinitrd", image)
            self.assertEqual([line for line in listed.splitlines() if "can-port" in line], [])
        with self.subTest("dracut: dpkg --purge after enabling both units leaves no enable link, nor the opt-in"):
            self.install(root)
            boot_checks.site(root)
            systemctl(root, "enable", *boot_checks.ENABLED)
            in_root(root, "dpkg", "--purge", "find-can-port")
            left = booted.links(root, boot_checks.ENABLED)
            left += [path for path in ("/etc/dracut.conf.d/find-can-port.conf",) if os.path.lexists(root + path)]
            self.assertEqual(left, [])


if __name__ == "__main__":
    sys.exit(booted.main(BootSystemsTest))
