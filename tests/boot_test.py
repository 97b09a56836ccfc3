#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The release's amd64 package on a booted Debian 12 system, as a user installs it.

    python3 -m tests.boot_test DIST ADAPTER_SIM LINE_REPORT --kernel-cache DIR --cache DIR   (from the top, as root)
    python3 -m tests.boot_test prepare --kernel-cache DIR --cache DIR   (the root alone, into the cache)

A Debian 12 root made by debootstrap (minbase, systemd, udev,
initramfs-tools and the kernel package the virtual PC boots, from
--kernel-cache) is kept in --cache. Each run copies it, installs
DIST/find-can-port_*_amd64.deb with dpkg -i, makes an ext4 image of it with
mkfs.ext4 -d (no loop mount) and boots it under QEMU with its own kernel
and the initramfs update-initramfs made inside it. The four ISA ports
ttyS0 to ttyS3 are clocked for 2000000 (QEMU's baudbase, and the guest's
8250 driver told the same by a test hook in the initramfs, as a site with
fast UARTs would); adapter-sim plays an adapter on ttyS2 and silent ports
on the others. A unit of the test's runs last, writes what it found to
/root/report and powers off; the test reads the report back out of the
image with debugfs.

Cases: the unit as installed (not enabled: nothing scans); the unit enabled
(offline, with systemctl --root); the initramfs setting on, update-initramfs
-u run; the same image with console=ttyS0; and dpkg --purge. The site's
unit is the package's example can-link.service, enabled in every boot, with
a can-link-up that records the path it was given.

The machine's own serial ports are never opened: QEMU's serial ports are
pseudo-terminals whose other ends adapter-sim holds, and the tool runs only in the guest. The
mirror is the machine's own apt source's, found at run time. Needs root,
debootstrap, e2fsprogs and qemu-system-x86; under CI=true a step that
cannot run is a failure.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from tests import expected
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import apt, vm

# What debootstrap adds to minbase: an init, udev, the initramfs maker and
# what Debian's kernel package needs to install.
INCLUDE = ("systemd", "systemd-sysv", "udev", "initramfs-tools", "kmod", "linux-base")
ISA_PORTS = 4
ADAPTER_PORT = 2
BASE_BAUD = 2000000
BOOT_TIMEOUT_S = 900  # a boot takes about a minute under TCG; this is a stuck one
APPEND = "root=/dev/vda rw console=hvc0 quiet panic=-1 8250.nr_uarts=%d" % ISA_PORTS

# The initramfs the root makes: only the modules its disk and console need.
INITRAMFS_MODULES = "virtio_pci\nvirtio_blk\nvirtio_console\next4\n"
# The test's own initramfs hook and init-top script: the four ports' clocks
# raised in the guest's driver before anything scans, as setserial would.
CLOCK_HOOK = """#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
copy_exec /usr/local/sbin/line-report /bin
"""
CLOCK_SCRIPT = """#!/bin/sh
[ "$1" = prereqs ] && exit 0
for port in %s; do line-report --base-baud %d /dev/$port; done
""" % (" ".join("ttyS%d" % index for index in range(ISA_PORTS)), BASE_BAUD)
CAN_LINK_UP = """#!/bin/sh
echo "$1" >/run/can-link-up
"""
REPORT_UNIT = """[Unit]
Description=The boot test's report, then power off
After=find-can-port.service can-link.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/boot-report

[Install]
WantedBy=multi-user.target
"""
REPORT = """#!/bin/sh
{
    echo "@@can-port $(cat /run/can-port 2>/dev/null || echo none)"
    echo "@@can-link-up $(cat /run/can-link-up 2>/dev/null || echo none)"
    for unit in find-can-port.service can-link.service systemd-udev-settle.service; do
        echo "@@unit $unit $(systemctl show -P ActiveState $unit) $(systemctl is-enabled $unit 2>/dev/null)"
    done
    echo "@@journal"
    journalctl -b -o short-monotonic --no-pager
} >/root/report.new 2>&1
mv /root/report.new /root/report
sync
systemctl poweroff --no-block
"""
WAIT_LINE = "waiting for udev to set up " + " ".join("/sys/class/tty/ttyS%d" % index for index in range(ISA_PORTS))
FOUND_UNIT = "the CAN adapter answered on /dev/ttyS%d (/run/can-port)" % ADAPTER_PORT
FOUND_INITRAMFS = "find-can-port: the CAN adapter answered on /dev/ttyS%d (/run/can-port)" % ADAPTER_PORT
CONSOLE_REFUSAL = ("find-can-port: not scanning for the CAN adapter: the kernel's console is on /dev/ttyS0"
                   " (console=ttyS0)")
SETTLE_WARNING = "systemd-udev-settle.service is deprecated"


class BootError(Exception):
    """The root, the image or the boot could not be made."""


def run(command: list[str], **options) -> str:
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise BootError("%s: exit %d: %s" % (" ".join(command[:6]), done.returncode,
                                              (done.stdout + done.stderr).strip()[-3000:]))
    return done.stdout


def in_root(root: str, *command: str) -> str:
    """`command` chrooted in `root`, with its own /proc, in a mount namespace that goes with it."""
    inside = 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"'
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", root, *command],
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"})


def write(path: str, text: str, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def kernel_deb(kernel_cache: str) -> tuple[str, str]:
    """The kernel package's file the virtual PC's kernel came from, and its name."""
    guest = vm.prepare(kernel_cache)
    folder = os.path.dirname(os.path.dirname(os.path.dirname(guest.kernel)))
    debs = glob.glob(os.path.join(folder, "*.deb"))
    if len(debs) != 1:
        raise BootError("no single kernel package in %s: %s" % (folder, debs))
    return debs[0], os.path.basename(folder)


def prepare_root(kernel_cache: str, cache: str) -> str:
    """The Debian 12 root with its kernel, from the cache or made into it; its path."""
    deb, name = kernel_deb(kernel_cache)
    root = os.path.join(cache, "root-" + name)
    if os.path.isdir(root):
        return root
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    uri, keyring = apt.debian_source()
    codename = run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip()
    started = time.monotonic()
    # In a mount namespace of its own: the /proc and /sys debootstrap mounts
    # in the root go with it, whatever happens.
    run(["unshare", "--mount", "--propagation", "private", "debootstrap", "--variant=minbase", "--include=" + ",".join(INCLUDE)]
        + (["--keyring=" + keyring] if keyring else []) + [codename, partial, uri])
    write(os.path.join(partial, "etc/initramfs-tools/conf.d/modules-list"), "MODULES=list\n")
    write(os.path.join(partial, "etc/initramfs-tools/modules"), INITRAMFS_MODULES)
    write(os.path.join(partial, "etc/fstab"), "/dev/vda / ext4 rw 0 0\n")
    write(os.path.join(partial, "etc/hostname"), "boot-test\n")
    shutil.copy(deb, os.path.join(partial, "tmp", "kernel.deb"))
    in_root(partial, "dpkg", "-i", "/tmp/kernel.deb")
    os.unlink(os.path.join(partial, "tmp", "kernel.deb"))
    in_root(partial, "apt-get", "clean")
    os.rename(partial, root)
    print("boot: debootstrap made the root in %.0f s (%s)" % (time.monotonic() - started, name))
    return root


@dataclasses.dataclass
class Boot:
    """One boot's outcome: the report's lines, what each port received, how long it took."""

    values: dict[str, str]
    units: dict[str, list[str]]  # unit -> [ActiveState, is-enabled]
    journal: list[str]
    received: dict[int, bytes]
    seconds: float


def make_image(root: str, image: str) -> None:
    size_mb = int(run(["du", "-sm", root]).split()[0]) * 3 // 2 + 256
    run(["mkfs.ext4", "-q", "-F", "-d", root, "-L", "root", image, "%dM" % size_mb])


def boot(image: str, kernel: str, initrd: str, sim: str, append: str = "") -> Boot:
    """Boots the image with its kernel and initramfs, the adapter on ttyS2; the report it wrote."""
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="fcp-boot-")
    servers: dict[int, subprocess.Popen] = {}
    try:
        command = ["qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", "512", "-smp", "1",
                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                   "-kernel", kernel, "-initrd", initrd, "-append", " ".join(filter(None, [APPEND, append])),
                   "-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % image,
                   "-chardev", "stdio,id=console", "-device", "virtio-serial-pci",
                   "-device", "virtconsole,chardev=console"]
        for index in range(ISA_PORTS):
            # The adapter hears only a line at 2000000 8N1 (a pty that QEMU's
            # serial backend sets up as the guest sets up its UART).
            servers[index], slave = simulator.start(sim, Port("adapter" if index == ADAPTER_PORT else "silent"),
                                                    uart=True)
            command += ["-chardev", "serial,id=port%d,path=%s" % (index, slave),
                        "-device", "isa-serial,chardev=port%d,index=%d,baudbase=%d" % (index, index, BASE_BAUD)]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_TIMEOUT_S,
                                  preexec_fn=lambda: os.nice(vm.QEMU_NICENESS))
        except subprocess.TimeoutExpired as timed_out:
            raise BootError("the guest did not power off within %d s: %s" % (
                BOOT_TIMEOUT_S, (timed_out.stdout or b"").decode(errors="replace")[-3000:])) from None
        received = {index: simulator.stop(server).received for index, server in servers.items()}
        servers.clear()
        report = subprocess.run(["debugfs", "-R", "cat /root/report", image], capture_output=True, text=True)
        if "@@journal" not in report.stdout:
            raise BootError("no report in the image (qemu exit %d): %s %s" % (
                done.returncode, done.stdout.decode(errors="replace")[-3000:], done.stderr.decode(errors="replace")))
    finally:
        for server in servers.values():
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    head, _, journal = report.stdout.partition("@@journal\n")
    values, units = {}, {}
    for line in head.splitlines():
        word, _, rest = line[2:].partition(" ")
        if word == "unit":
            unit, *states = rest.split()
            units[unit] = states
        else:
            values[word] = rest
    return Boot(values, units, journal.splitlines(), received, time.monotonic() - started)


def journal_has(result: Boot, text: str) -> list[str]:
    return [line for line in result.journal if text in line]


def check_scanned(result: Boot) -> list[str]:
    """The scan went through the UARTs: queries on ttyS0 and ttyS1, at least one on ttyS2, none past it.

    Without this a shell's own failure (status 2 from a redirection that
    could not be made) would pass for the adapter on ttyS2.
    """
    problems = []
    for index, data in sorted(result.received.items()):
        queries = data.count(expected.QUERY)
        least = 3 if index < ADAPTER_PORT else 1 if index == ADAPTER_PORT else 0
        if queries < least or len(data) != queries * len(expected.QUERY) or (index > ADAPTER_PORT and data):
            problems.append("ttyS%d received %r, want %s queries and nothing else" % (
                index, data[:40], "no" if index > ADAPTER_PORT else "at least %d" % least))
    return problems


def check_not_enabled(result: Boot) -> list[str]:
    problems = []
    if result.values.get("can-port") != "none":
        problems.append("/run/can-port holds %s, want none" % result.values.get("can-port"))
    if result.units.get("find-can-port.service", [""])[-1] != "disabled":
        problems.append("find-can-port.service is %s, want disabled" % result.units.get("find-can-port.service"))
    for index, data in result.received.items():
        if data:
            problems.append("ttyS%d received %d bytes, want none (nothing scans)" % (index, len(data)))
    if not journal_has(result, "cat: /run/can-port: No such file or directory"):
        problems.append("the site's unit did not say it found no /run/can-port")
    return problems


def check_found(result: Boot) -> list[str]:
    """The adapter's port in /run/can-port and given to the site's unit, the ports scanned up to it."""
    problems = []
    want = "/dev/ttyS%d" % ADAPTER_PORT
    for name in ("can-port", "can-link-up"):
        if result.values.get(name) != want:
            problems.append("%s holds %s, want %s" % (name, result.values.get(name), want))
    return problems + check_scanned(result)


def check_enabled(result: Boot) -> list[str]:
    problems = check_found(result)
    if result.units.get("find-can-port.service") != ["active", "enabled"]:
        problems.append("find-can-port.service is %s, want active and enabled" % result.units.get("find-can-port.service"))
    if result.units.get("systemd-udev-settle.service", [""])[0] != "inactive":
        problems.append("systemd-udev-settle.service ran: %s" % result.units.get("systemd-udev-settle.service"))
    for text, want_lines in ((WAIT_LINE, 1), (FOUND_UNIT, 1), (SETTLE_WARNING, 0)):
        found = journal_has(result, text)
        if len(found) != want_lines:
            problems.append("the journal has %d lines with %r, want %d: %s" % (len(found), text, want_lines, found))
    return problems


def check_initramfs(result: Boot) -> list[str]:
    problems = check_found(result)
    if result.units.get("find-can-port.service", [""])[-1] != "disabled":
        problems.append("find-can-port.service is %s, want disabled" % result.units.get("find-can-port.service"))
    found = [number for number, line in enumerate(result.journal) if FOUND_INITRAMFS in line]
    mounted = [number for number, line in enumerate(result.journal) if re.search(r"EXT4-fs \(vda\): mounted", line)]
    if len(found) != 1 or not mounted or found[0] > mounted[0]:
        problems.append("the premount script's line %s is not once before the root's mount %s" % (
            [result.journal[number] for number in found], [result.journal[number] for number in mounted[:1]]))
    return problems


def check_console(result: Boot) -> list[str]:
    problems = []
    if result.values.get("can-port") != "none":
        problems.append("/run/can-port holds %s, want none" % result.values.get("can-port"))
    if len(journal_has(result, CONSOLE_REFUSAL)) != 1:
        problems.append("the journal does not say once %r" % CONSOLE_REFUSAL)
    for index, data in result.received.items():
        if expected.QUERY in data or (index and data):
            problems.append("ttyS%d received %r, want no query" % (index, data[:40]))
    return problems


def show(name: str, result: Boot) -> None:
    print("boot: %s: %.0f s; /run/can-port %s, can-link-up got %s; units %s; ports received %s" % (
        name, result.seconds, result.values.get("can-port"), result.values.get("can-link-up"),
        result.units, {index: len(data) for index, data in result.received.items()}))
    shown = []
    for text in (WAIT_LINE, FOUND_UNIT, CONSOLE_REFUSAL, SETTLE_WARNING, "find-can-port-path:", "EXT4-fs (vda): mounted"):
        shown += [line for line in journal_has(result, text)[:1] if line not in shown]
    for line in sorted(shown, key=lambda line: result.journal.index(line)):
        print("    " + line)


class BootTest(unittest.TestCase):
    options: argparse.Namespace

    def test_installed_package_at_boot(self) -> None:
        options = self.options
        started = time.monotonic()
        for program, package in (("debootstrap", "debootstrap"), ("mkfs.ext4", "e2fsprogs"),
                                 ("debugfs", "e2fsprogs"), ("qemu-system-x86_64", "qemu-system-x86")):
            if not shutil.which(program):
                expected.cannot_run(self, "needs %s (Debian package %s)" % (program, package))
        if os.geteuid() != 0:
            expected.cannot_run(self, "needs root: debootstrap, dpkg in the root and its files' owners")
        debs = glob.glob(os.path.join(options.dist, "find-can-port_*_amd64.deb"))
        if len(debs) != 1:
            expected.cannot_run(self, "no single amd64 package in %s (run packaging/release): %s" % (
                options.dist, debs))
        try:
            base = prepare_root(options.kernel_cache, options.cache)
        except (BootError, vm.VmError, OSError) as error:
            expected.cannot_run(self, "no Debian root to boot: %s" % error)

        work = os.path.join(options.cache, "work")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        root = os.path.join(work, "root")
        run(["cp", "-a", "--reflink=auto", base, root])
        kernel = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))[0]
        version = os.path.basename(kernel)[len("vmlinuz-"):]
        initrd = os.path.join(root, "boot", "initrd.img-" + version)
        shutil.copy(options.line_report, os.path.join(root, "usr/local/sbin/line-report"))
        write(os.path.join(root, "etc/initramfs-tools/hooks/boot-test-clock"), CLOCK_HOOK, 0o755)
        write(os.path.join(root, "etc/initramfs-tools/scripts/init-top/boot-test-clock"), CLOCK_SCRIPT, 0o755)
        write(os.path.join(root, "usr/local/sbin/can-link-up"), CAN_LINK_UP, 0o755)
        write(os.path.join(root, "usr/local/sbin/boot-report"), REPORT, 0o755)
        write(os.path.join(root, "etc/systemd/system/boot-report.service"), REPORT_UNIT)

        with self.subTest("dpkg -i installs the package and enables nothing"):
            shutil.copy(debs[0], os.path.join(root, "tmp", "find-can-port.deb"))
            installed = in_root(root, "dpkg", "-i", "/tmp/find-can-port.deb")
            print("boot: dpkg -i: %s" % " / ".join(line for line in installed.splitlines()
                                                   if "initramfs" in line or "Setting up" in line))
            shipped = [path for path in in_root(root, "dpkg-query", "-L", "find-can-port").split()
                       if os.path.isfile(root + path)]
            shutil.copy(os.path.join(root, "usr/share/doc/find-can-port/examples/can-link.service"),
                        os.path.join(root, "etc/systemd/system/can-link.service"))
            run(["systemctl", "--root", root, "enable", "can-link.service", "boot-report.service"])
            state = subprocess.run(["systemctl", "--root", root, "is-enabled", "find-can-port.service"],
                                   capture_output=True, text=True).stdout.strip()
            self.assertEqual(state, "disabled")
            listed = run(["lsinitramfs", initrd]).split()
            self.assertEqual([name for name in listed if "can-port" in name], [],
                             "without the setting the initramfs holds nothing of the package")

        def image_of(name: str) -> tuple[str, str]:
            image = os.path.join(work, name + ".img")
            make_image(root, image)
            kept = os.path.join(work, name + ".initrd")
            shutil.copy(initrd, kept)
            return image, kept

        not_enabled = image_of("not-enabled")
        run(["systemctl", "--root", root, "enable", "find-can-port.service"])
        enabled = image_of("enabled")
        run(["systemctl", "--root", root, "disable", "find-can-port.service"])
        write(os.path.join(root, "etc/initramfs-tools/conf.d/find-can-port"), "FIND_CAN_PORT=y\n")
        in_root(root, "update-initramfs", "-u")
        listed = run(["lsinitramfs", initrd]).split()
        with self.subTest("update-initramfs with FIND_CAN_PORT=y puts the script and both programs in"):
            for wanted in ("scripts/init-premount/find-can-port", "usr/bin/find-can-port", "usr/bin/find-can-port-path"):
                self.assertTrue(wanted in listed or wanted.replace("usr/", "", 1) in listed, wanted)
        opted_in = image_of("initramfs")
        console = os.path.join(work, "console.img")
        run(["cp", "--sparse=always", opted_in[0], console])

        cases = (("unit not enabled: nothing scans, no /run/can-port", not_enabled, "", check_not_enabled),
                 ("unit enabled: /run/can-port holds ttyS2, the site's unit gets it, udev waited for",
                  enabled, "", check_enabled),
                 ("initramfs opt-in: the premount script leaves ttyS2 before the root is mounted",
                  opted_in, "", check_initramfs),
                 ("initramfs opt-in with console=ttyS0: no scan, and the log says why",
                  (console, opted_in[1]), "console=ttyS0", check_console))
        # Two boots at once: each guest has one CPU, and CI has two.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(2, vm.usable_cpus()))) as pool:
            futures = [pool.submit(boot, image, kernel, boot_initrd, options.sim, append)
                       for _, (image, boot_initrd), append, _ in cases]
            for (name, _, _, check), future in zip(cases, futures):
                with self.subTest(name):
                    try:
                        result = future.result()
                    except (BootError, simulator.SimError) as error:
                        self.fail(str(error))
                    show(name, result)
                    self.assertEqual(check(result), [])

        with self.subTest("dpkg --purge leaves no file of the package behind"):
            run(["systemctl", "--root", root, "enable", "find-can-port.service"])
            in_root(root, "dpkg", "--purge", "find-can-port")
            left = [path for path in shipped if os.path.lexists(root + path)]
            link = "/etc/systemd/system/multi-user.target.wants/find-can-port.service"
            left += [link] if os.path.lexists(root + link) else []
            listed = run(["lsinitramfs", initrd]).split()
            left += ["%s in the initramfs" % name for name in listed if "can-port" in name]
            print("boot: dpkg --purge: %d files were the package's, %d left" % (len(shipped), len(left)))
            self.assertEqual(left, [])
        shutil.rmtree(work, ignore_errors=True)
        print("boot: %.0f s in all" % (time.monotonic() - started))


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "prepare":
        parser = argparse.ArgumentParser()
        parser.add_argument("prepare")
        parser.add_argument("--kernel-cache", required=True)
        parser.add_argument("--cache", required=True)
        options = parser.parse_args()
        try:
            print(prepare_root(options.kernel_cache, options.cache))
        except (BootError, vm.VmError, OSError) as error:
            print("tests.boot_test: no Debian root: %s" % error)
        return 0
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("dist", help="where packaging/release left the packages (build/dist)")
    parser.add_argument("sim", help="adapter-sim, which serves each port's socket")
    parser.add_argument("line_report", help="line-report, built static: the test's initramfs hook raises the clocks")
    parser.add_argument("--kernel-cache", required=True, help="the virtual PC's cache of Debian's kernel")
    parser.add_argument("--cache", required=True, help="where the Debian root is kept between runs")
    BootTest.options = parser.parse_args()
    return expected.run_tests(BootTest)


if __name__ == "__main__":
    sys.exit(main())
