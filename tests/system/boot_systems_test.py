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
In each root `systemd-analyze verify` checks the shipped unit. The boots,
the ports and the report are tests/vm/debian.py's, the checks
tests/system/boot_checks.py's: four ISA ports clocked for 2000000, adapter-sim's adapter on ttyS2, a
report unit that writes what it found into the image and powers off. Two
guests run at once at most.

Needs root, debootstrap, e2fsprogs and qemu-system-x86; under CI=true a
step that cannot run is a failure.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time
import unittest

from tests.lib import expected
from tests.system import boot_checks
from tests.simulator.sim import Port, SimError
from tests.vm import debian, vm
from tests.vm.debian import BootError, in_root, kernel_of, run, write

# The test's own dracut module: the four ports' clocks raised before
# anything scans (debian.CLOCK_SCRIPT, the dracut way).
CLOCK_MODULE = """#!/bin/bash
check() { return 255; }
depends() { return 0; }
install() {
    inst /usr/local/sbin/line-report /usr/bin/line-report
    inst_hook pre-trigger 10 "$moddir/boot-test-clock.sh"
}
"""
CLOCK_DRACUT_HOOK = "#!/bin/sh\n" + "".join(
    "line-report --base-baud %d /dev/ttyS%d\n" % (debian.BASE_BAUD, index) for index in range(debian.ISA_PORTS))


# The settings of every boot here that must find the adapter. The dracut
# hook scans early in the initramfs, while its own services start on the
# guest's one CPU: on 2 host CPUs its scans missed the adapter in 4 of 7
# (3 boots), at most 0.93 a scan at a one-sided 99 % bound; the Debian 11
# unit's found it in the first scan in 5 of 5. (A fourth run since: 0
# misses in 1 scan, 1 of 1.) So both scan 20 times a
# round for up to 60 s (FIND_CAN_PORT_SCANS=20, FIND_CAN_PORT_WAIT=60): a
# round takes under 3 s, so at least 20 rounds of 20 scans, 400 scans.
# At 0.93 a scan a correct tool misses the adapter with a chance below
# 0.93 ** 400 = 2e-13 a boot (the misses come in the initramfs's first
# seconds, far shorter than the wait), and the two boots here that need a
# scan fail a run below 4e-13, far under 1e-6. The wait costs time only
# when a scan misses.
WAIT_S = 60
SCANS = 20
SETTINGS = "FIND_CAN_PORT_WAIT=%d\nFIND_CAN_PORT_SCANS=%d\n" % (WAIT_S, SCANS)
# The README's opt-in, as it gives it: the module asked for only while it is there.
DRACUT_OPT_IN = ("# Only while the package is installed: dracut stops on a module it cannot find.\n"
                 "if [ -d /usr/lib/dracut/modules.d/90find-can-port ]; then\n"
                 '    add_dracutmodules+=" find-can-port "\n'
                 "fi\n") + SETTINGS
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


def show(name: str, result: debian.Boot, problems: list[str]) -> None:
    """boot_checks' lines of the case; the site's and the wait's lines of the journal; what went wrong."""
    boot_checks.show(name, result, problems)
    for text in (WAIT_VERB_FAULT, "can-link", "EXT4-fs (vda): mounted"):
        for line in debian.lines_with(result, text)[:1]:
            print("    " + line)
    for problem in problems:
        print("    problem: " + problem)


def verify_unit(root: str) -> tuple[int, str]:
    """systemd-analyze verify of the shipped unit and the example with the root's own systemd.

    --man=no: minbase has no man. systemd 247 wants the cgroup tree to
    start its manager, so /sys and the machine's cgroups are mounted too.
    """
    inside = ('mount -t proc proc "$1/proc" && mount -t sysfs sys "$1/sys" &&'
              ' mount --rbind /sys/fs/cgroup "$1/sys/fs/cgroup" &&'
              ' exec chroot "$1" systemd-analyze verify --man=no find-can-port.service can-link.service')
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", root],
                          capture_output=True, text=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
    said = (done.stdout + done.stderr).strip()
    print("boot-systems: systemd-analyze verify in %s: exit %d%s" % (
        os.path.basename(root), done.returncode, ": " + said if said else ", nothing said"))
    return done.returncode, said


def add_report(root: str, line_report: str) -> None:
    """boot_checks' site command and the report unit that powers off."""
    shutil.copy(line_report, os.path.join(root, "usr/local/sbin/line-report"))
    write(os.path.join(root, "usr/local/sbin/can-link-up"), boot_checks.CAN_LINK_UP, 0o755)
    write(os.path.join(root, "usr/local/sbin/boot-report"), boot_checks.REPORT, 0o755)
    write(os.path.join(root, "etc/systemd/system/boot-report.service"), boot_checks.REPORT_UNIT)


def install_package(root: str, deb: str) -> str:
    """dpkg -i of the package; the example site unit copied in; the report unit enabled. What dpkg said of it."""
    shutil.copy(deb, os.path.join(root, "tmp", "find-can-port.deb"))
    said = in_root(root, "dpkg", "-i", "/tmp/find-can-port.deb")
    os.unlink(os.path.join(root, "tmp", "find-can-port.deb"))
    shutil.copy(os.path.join(root, "usr/share/doc/find-can-port/examples/can-link.service"),
                os.path.join(root, "etc/systemd/system/can-link.service"))
    run(["systemctl", "--root", root, "enable", "boot-report.service"])
    return " / ".join(line for line in said.splitlines()
                      if "initramfs" in line or "dracut" in line or "Setting up" in line)


def enable(root: str, *units: str) -> None:
    run(["systemctl", "--root", root, "enable", *units])


class BootSystemsTest(unittest.TestCase):
    options: argparse.Namespace

    def test_boot_systems(self) -> None:
        options = self.options
        started = time.monotonic()
        deb = debian.package_to_boot(self, options.dist)
        try:
            every = debian.roots(options.kernel_cache, options.cache)
            bases = {name: every[name] for name in ("bullseye", "dracut")}
        except (BootError, vm.VmError, OSError) as error:
            expected.cannot_run(self, "no Debian root to boot: %s" % error)

        work = os.path.join(options.cache, "work-systems")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        roots = {}
        for name, base in bases.items():
            roots[name] = os.path.join(work, name)
            run(["cp", "-a", "--reflink=auto", base, roots[name]])
            add_report(roots[name], options.line_report)
        images: dict[str, tuple[str, str, str]] = {}

        def image_of(name: str, root: str) -> None:
            image = os.path.join(work, name + ".img")
            debian.make_image(root, image)
            kernel, initrd = kernel_of(root)
            kept = os.path.join(work, name + ".initrd")
            shutil.copy(initrd, kept)
            images[name] = (image, kernel, kept)

        # Debian 11: the initramfs-tools clock hook, the package
        # (its trigger makes the initramfs again), the settings, the unit
        # enabled.
        root = roots["bullseye"]
        write(os.path.join(root, "etc/initramfs-tools/hooks/boot-test-clock"), debian.CLOCK_HOOK, 0o755)
        write(os.path.join(root, "etc/initramfs-tools/scripts/init-top/boot-test-clock"), debian.CLOCK_SCRIPT, 0o755)
        with self.subTest("Debian 11: dpkg -i installs the package; systemd 247 verifies its unit"):
            print("boot-systems: bullseye: dpkg -i: %s" % install_package(root, deb))
            self.assertEqual(verify_unit(root), (0, ""))
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        enable(root, "find-can-port.service", "can-link.service")
        image_of("bullseye", root)

        # Debian 12 with dracut: the test's clock module, the package (the
        # trigger makes the image again, without the module: nobody asked
        # for it), then the opt-in and dracut --force; the unit enabled too,
        # so it must keep what the initramfs found.
        root = roots["dracut"]
        write(os.path.join(root, "etc/dracut.conf.d/20-boot-test-clock.conf"), 'add_dracutmodules+=" boot-test-clock "\n')
        write(os.path.join(root, "usr/lib/dracut/modules.d/89boot-test-clock/module-setup.sh"), CLOCK_MODULE, 0o755)
        write(os.path.join(root, "usr/lib/dracut/modules.d/89boot-test-clock/boot-test-clock.sh"), CLOCK_DRACUT_HOOK,
              0o755)
        kernel, initrd = kernel_of(root)
        image = "/boot/" + os.path.basename(initrd)
        with self.subTest("dracut: dpkg -i installs the package; the image made then has nothing of it"):
            print("boot-systems: dracut: dpkg -i: %s" % install_package(root, deb))
            self.assertEqual(verify_unit(root), (0, ""))
            listed = in_root(root, "lsinitrd", image)
            self.assertIn("line-report", listed, "the test's clock module is in the image the trigger made")
            self.assertEqual([line for line in listed.splitlines() if "can-port" in line], [],
                             "without the opt-in the image holds nothing of the package")
        write(os.path.join(root, "etc/dracut.conf.d/find-can-port.conf"), DRACUT_OPT_IN)
        write(os.path.join(root, "etc/default/find-can-port"), SETTINGS)
        in_root(root, "dracut", "--force", image, os.path.basename(kernel)[len("vmlinuz-"):])
        with self.subTest("dracut with the opt-in: the programs, the hook and the settings in the image"):
            listed = in_root(root, "lsinitrd", image)
            names = {line.split()[-1] for line in listed.splitlines() if line.split()}
            self.assertEqual([name for name in IN_DRACUT_IMAGE if name not in names], [])
            conf = in_root(root, "lsinitrd", "-f", "etc/conf.d/find-can-port.conf", image)
            self.assertEqual(conf.splitlines(), ["export FIND_CAN_PORT_WAIT='%d'" % WAIT_S,
                                                 "export FIND_CAN_PORT_SCANS='%d'" % SCANS])
        enable(root, "find-can-port.service", "can-link.service")
        image_of("dracut", root)
        # A login prompt enabled on ttyS1 after the image was made, and no
        # dracut --force: the hook must read the root's link at boot.
        enable(root, "serial-getty@ttyS1.service")
        with self.subTest("dracut: the image carries no getty link of its own (the hook reads the root's)"):
            listed = in_root(root, "lsinitrd", image)
            self.assertNotIn("getty.target.wants/serial-getty@ttyS1.service", listed)
        image_of("dracut-getty", root)
        print("boot-systems: the root installed and its images made in %.0f s" % (time.monotonic() - started), flush=True)

        cases = (("Debian 11, the unit enabled: /run/can-port holds ttyS2, udev settled for", "bullseye", "",
                  check_bullseye),
                 ("Debian 12 with dracut, the opt-in: the hook leaves ttyS2 once the root is mounted, the unit keeps it",
                  "dracut", "", boot_checks.check_initramfs),
                 ("Debian 12 with dracut, console=ttyS0 and a getty enabled on ttyS1 after the image was made: the hook"
                  " and the unit refuse"
                  " naming both, no query sent", "dracut-getty", "console=ttyS0",
                  boot_checks.check_refused((0, 1), in_initramfs=True)))
        # A boot writes its report into its image: each boot after the
        # first of an image boots a copy of it.
        plan = []
        for number, (_, name, _, _) in enumerate(cases):
            image, kernel, initrd = images[name]
            if any(earlier == name for _, earlier, _, _ in cases[:number]):
                copy = os.path.join(work, "%s-%d.img" % (name, number))
                run(["cp", "--sparse=always", image, copy])
                image = copy
            plan.append((image, kernel, initrd))
        # Every boot started at once, each waiting for a guest slot (debian.boot).
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            futures = [pool.submit(debian.boot, *files, options.sim, {boot_checks.ADAPTER_PORT: Port("adapter")},
                                   append, slots=options.cache)
                       for files, (_, _, append, _) in zip(plan, cases)]
            for number, ((title, _, _, check), future) in enumerate(zip(cases, futures)):
                with self.subTest(title):
                    try:
                        result = future.result()
                    except (BootError, SimError) as error:
                        self.fail(str(error))
                    problems = check(result)
                    show(title, result, problems)
                    if problems:
                        # The whole journal, beside the roots, for a look afterwards.
                        kept = os.path.join(options.cache, "boot-systems-%d.journal" % number)
                        with open(kept, "w") as out:
                            out.write("\n".join(result.journal) + "\n")
                        print("    the journal: %s" % kept)
                    self.assertEqual(problems, [])

        root = roots["dracut"]
        kernel, initrd = kernel_of(root)
        image, version = "/boot/" + os.path.basename(initrd), os.path.basename(kernel)[len("vmlinuz-"):]
        with self.subTest("dracut: dpkg --remove with the README's opt-in left in place; dracut --force still works"):
            in_root(root, "dpkg", "--remove", "find-can-port")
            made = subprocess.run(["chroot", root, "dracut", "--force", image, version], capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, (made.stdout + made.stderr)[-2000:])
            listed = in_root(root, "lsinitrd", image)
            self.assertEqual([line for line in listed.splitlines() if "can-port" in line], [])
        with self.subTest("dracut: dpkg --purge after enabling both units leaves no enable link, nor the opt-in"):
            install_package(root, deb)
            enable(root, "find-can-port.service", "find-can-port-link.service", "find-can-port-metrics.timer")
            in_root(root, "dpkg", "--purge", "find-can-port")
            left = [os.path.join(folder, name)[len(root):]
                    for folder, _, names in os.walk(os.path.join(root, "etc/systemd/system"))
                    for name in names
                    if name in ("find-can-port.service", "find-can-port-link.service", "find-can-port-metrics.timer")]
            left += [path for path in ("/etc/dracut.conf.d/find-can-port.conf",) if os.path.lexists(root + path)]
            self.assertEqual(left, [])
        shutil.rmtree(work, ignore_errors=True)
        print("boot-systems: %.0f s in all" % (time.monotonic() - started))


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    debian.add_arguments(parser)
    BootSystemsTest.options = parser.parse_args()
    return expected.run_tests(BootSystemsTest)


if __name__ == "__main__":
    sys.exit(main())
