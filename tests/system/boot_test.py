#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The release's amd64 package on a booted Debian 12 system, as a user installs it.

    python3 -m tests.system.boot_test DIST ADAPTER_SIM LINE_REPORT --kernel-cache DIR --cache DIR   (from the top, as root)
    python3 -m tests.system.boot_test miss-rate TOOL ADAPTER_SIM LINE_REPORT --cache DIR   (see boot_checks.MISS_RATE)

The Debian 12 root of tests/vm/debian.py (debootstrap's minbase, systemd,
udev, initramfs-tools and the kernel package the virtual PC boots, kept in
--cache). Each run copies it, installs DIST/find-can-port_*_amd64.deb with
dpkg -i, makes ext4 images of it and boots them (tests/vm/debian.py) with
their own kernel and the initramfs update-initramfs made inside, an adapter
on ttyS2 by default, silent ports on the others (CASES). A unit of the
test's runs last, writes what it found, the unit's log, the kernel's and
the whole journal to /root/report and powers off (guest/boot-report;
tests/system/boot_checks.py reads it).

Five images, made one after the other from the one root (systemctl
--root, update-initramfs -u): nothing enabled; the unit and the site's
unit enabled; FIND_CAN_PORT=y besides; a getty enabled on ttyS1 besides,
after that image was made (and not made again);
only the site's unit enabled (it pulls the scan in). CASES boots them: the
adapter found by the unit and by the initramfs (the unit keeping its
answer), no scan with console=ttyS0 and the getty (one boot: both logs
name each), or with console=uart8250,... (the journal and the kernel's log
saying why), a late adapter found with the
wait setting, a rescan after the adapter moved. Then dpkg --purge. The
site's unit is the package's example can-link.service, with a can-link-up
that records the path it was given. --old REV lays another revision's
boot files over the package's, to show what the cases catch in them.

The machine's own serial ports are never opened: QEMU's serial ports are
pseudo-terminals whose other ends adapter-sim holds, and the tool runs only in the guest. The
mirror is the machine's own apt source's, found at run time. Needs root,
debootstrap, e2fsprogs and qemu-system-x86; under CI=true a step that
cannot run is a failure.
"""

from __future__ import annotations

import os
import sys

from tests.simulator.sim import Port
from tests.system import boot_checks, booted
from tests.system.boot_checks import (ADAPTER_PORT, GONE_S, LATE_S, SETTINGS, UART8250_CONSOLE, WAIT_S, check_enabled,
                                      check_initramfs, check_late, check_not_enabled, check_refused, check_rescan, show)
from tests.system.booted import Case, is_enabled, systemctl
from tests.vm.debian import in_root, kernel_of, run, write

CASES = (
    Case("unit not enabled: nothing scans, no /run/can-port", "not-enabled", check_not_enabled),
    Case("unit enabled: /run/can-port holds ttyS2, the site's unit gets it, udev waited for", "enabled",
         check_enabled),
    Case("initramfs opt-in: the init-bottom script leaves ttyS2 once the root is mounted, the unit keeps it",
         "initramfs", check_initramfs),
    # Each hazard is named in both logs, so one boot shows the console and
    # the getty each seen.
    Case("console=ttyS0 and a getty enabled on ttyS1 after the initramfs was made, unit and initramfs: nothing"
         " scans, the journal and the kernel's log say why, naming both", "getty", check_refused((0, 1), in_initramfs=True),
         append="console=ttyS0"),
    Case("%s, unit and initramfs: nothing scans, both logs say why" % UART8250_CONSOLE, "initramfs",
         check_refused((0,), in_initramfs=True), append=UART8250_CONSOLE),
    Case("an adapter on %d s after its first byte, FIND_CAN_PORT_WAIT=%d, can-link.service alone enabled: found"
         % (LATE_S, WAIT_S), "late", check_late, ports={ADAPTER_PORT: Port("late", late_s=LATE_S)}),
    # The adapter is on ttyS3 only once it has left ttyS2 (both clocks start at the first scan's bytes):
    # a scan that missed ttyS2 goes on to its next round, as everywhere else, and never finds ttyS3 first.
    # The report restarts the unit once ttyS2 has gone (guest/boot-report).
    Case("the adapter moved from ttyS2 to ttyS3: systemctl restart find-can-port.service finds ttyS3", "late",
         check_rescan, append="boot_test.rescan=%d" % (GONE_S + 2),
         ports={ADAPTER_PORT: Port("adapter", gone_s=GONE_S), ADAPTER_PORT + 1: Port("late", late_s=GONE_S)}),
)


# The unit, the wrapper and the initramfs files of another revision, laid
# over the package's (--old REV): to show what this test catches in them.
OLD_FILES = (("boot/find-can-port.service.in", "usr/lib/systemd/system/find-can-port.service", 0o644),
             ("scripts/find-can-port-path", "usr/bin/find-can-port-path", 0o755),
             ("boot/initramfs/hooks/find-can-port", "usr/share/initramfs-tools/hooks/find-can-port", 0o755),
             ("boot/initramfs/scripts/init-bottom/find-can-port",
              "usr/share/initramfs-tools/scripts/init-bottom/find-can-port", 0o755))


def lay_old_files(root: str, revision: str) -> None:
    for source, target, mode in OLD_FILES:
        text = run(["git", "show", "%s:%s" % (revision, source)]).replace("@CMAKE_INSTALL_FULL_BINDIR@", "/usr/bin")
        write(os.path.join(root, target), text, mode)
    print("boot: the unit, find-can-port-path and the initramfs files of %s laid over the package's" % revision)


class BootTest(booted.Booted):
    tag = "boot"

    def test_installed_package_at_boot(self) -> None:
        root = self.root("bookworm", boot_checks.REPORT_FILES)
        _, initrd = kernel_of(root)

        def listed_initramfs() -> list[str]:
            return run(["lsinitramfs", initrd]).split()

        with self.subTest("dpkg -i installs the package and enables nothing"):
            self.install(root)
            shipped = [path for path in in_root(root, "dpkg-query", "-L", "find-can-port").split()
                       if os.path.isfile(root + path)]
            boot_checks.site(root)
            self.assertEqual(is_enabled(root, "find-can-port.service"), "disabled")
            self.assertEqual([name for name in listed_initramfs() if "can-port" in name], [],
                             "without the setting the initramfs holds nothing of the package")
        with self.subTest("systemd-analyze verify the installed unit and the example in the root"):
            self.verify(root, *boot_checks.VERIFIED)
        if self.options.old:
            lay_old_files(root, self.options.old)

        self.image("not-enabled", root)
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        systemctl(root, "enable", "find-can-port.service", "can-link.service")
        self.image("enabled", root)
        write(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"), "FIND_CAN_PORT=y\n" + SETTINGS)
        in_root(root, "update-initramfs", "-u")
        with self.subTest("update-initramfs with FIND_CAN_PORT=y puts the script, the programs and the settings in"):
            listed = listed_initramfs()
            for wanted in ("scripts/init-bottom/find-can-port", "conf/find-can-port", "usr/bin/find-can-port",
                           "usr/bin/find-can-port-check", "usr/bin/find-can-port-path", "usr/bin/find-can-port-boot",
                           "usr/bin/find-can-port-initramfs", "usr/bin/unshare"):
                self.assertTrue(wanted in listed or wanted.replace("usr/", "", 1) in listed, wanted)
        self.image("initramfs", root)
        # The usual order: the image made, then a getty enabled, and no
        # update-initramfs: the initramfs must read the root's links at boot.
        systemctl(root, "enable", "serial-getty@ttyS1.service")
        with self.subTest("the initramfs carries no getty link of its own (it reads the root's at boot)"):
            self.assertEqual([name for name in listed_initramfs() if "serial-getty@" in name], [])
        self.image("getty", root)
        systemctl(root, "disable", "serial-getty@ttyS1.service", "find-can-port.service")
        os.unlink(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"))
        in_root(root, "update-initramfs", "-u")
        with self.subTest("without FIND_CAN_PORT=y again the initramfs holds nothing of the package"):
            self.assertEqual([name for name in listed_initramfs() if "can-port" in name], [])
        self.image("late", root)

        self.boot_cases(CASES, show)

        with self.subTest("dpkg --remove after the README's opt-in: update-initramfs -u still works"):
            write(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"), "FIND_CAN_PORT=y\n")
            in_root(root, "dpkg", "--remove", "find-can-port")
            in_root(root, "update-initramfs", "-u")
            listed = listed_initramfs()
            self.install(root)
            # mkinitramfs copies every conf.d file in: the setting is the admin's, not the package's.
            self.assertEqual([name for name in listed if "can-port" in name and name != "conf/conf.d/find-can-port"],
                             [])
        with self.subTest("dpkg --purge leaves no file of the package behind, nor an enable link of its units"):
            systemctl(root, "enable", *boot_checks.ENABLED)
            # A link the admin made by hand in another target counts too.
            os.makedirs(os.path.join(root, "etc/systemd/system/graphical.target.wants"), exist_ok=True)
            os.symlink("/usr/lib/systemd/system/find-can-port-link.service",
                       os.path.join(root, "etc/systemd/system/graphical.target.wants/find-can-port-link.service"))
            in_root(root, "dpkg", "--purge", "find-can-port")
            left = [path for path in shipped if os.path.lexists(root + path)]
            left += booted.links(root, boot_checks.ENABLED)
            left += ["%s in the initramfs" % name for name in listed_initramfs() if "can-port" in name]
            print("boot: dpkg --purge: %d files were the package's, %d left" % (len(shipped), len(left)))
            self.assertEqual(left, [])


def main() -> int:
    if sys.argv[1:2] == ["miss-rate"]:
        return boot_checks.miss_rate(sys.argv[1:], "tests.system.boot_test miss-rate", "adapter", boots=5)
    return booted.main(BootTest, lambda parser: parser.add_argument(
        "--old", metavar="REV", help="lay the boot files of git revision REV over the package's"
        " (to see what the cases catch in them)"))


if __name__ == "__main__":
    sys.exit(main())
